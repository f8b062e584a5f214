// Small text helpers shared by the launch room: white-space trimming of what
// files and servers hand us, and lower-case hex for ids and digests. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvt {

// s without white space at either end: ASCII blanks, tabs and line ends,
// and the Unicode space characters (NEL, NO-BREAK SPACE, the separators).
std::string_view TrimSpace(std::string_view s);

// Two lower-case hexadecimal digits per byte.
std::string LowerHex(std::span<const uint8_t> bytes);

}  // namespace kvt
