// TinyPe: the smallest Windows program that code signers take, made in
// memory so that a test needs no Windows compiler: an x86-64 console
// program of 1,024 bytes (headers and one code section that returns 0),
// unsigned.
#pragma once

#include <string>

namespace kvt::test {

std::string TinyPe();

}  // namespace kvt::test
