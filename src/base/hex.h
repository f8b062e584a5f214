// Hex: bytes as lower-case hexadecimal text, the one form every digest, key
// id, device id and object name of the program is written in. Pure; safe
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kvt {

// Two lower-case hexadecimal digits per byte.
std::string Hex(std::span<const uint8_t> bytes);

}  // namespace kvt
