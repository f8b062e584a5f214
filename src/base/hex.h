// Hex: bytes as lower-case hexadecimal text, the one form every digest, key
// id, device id and object name of the program is written in. Pure; safe
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvt {

// Two lower-case hexadecimal digits per byte.
std::string Hex(std::span<const uint8_t> bytes);

// Reads exactly 2 * out.size() hexadecimal digits (either letter case) into
// out; false, with out in an unspecified state, for any other text.
bool ParseHex(std::string_view text, std::span<uint8_t> out);

}  // namespace kvt
