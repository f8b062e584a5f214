// UTF-8 decoding by the strict rules (no overlong forms, no surrogates, nothing
// above U+10FFFF); each byte of an invalid sequence counts as one error.
#pragma once

#include <cstddef>
#include <string_view>

namespace kvt {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar when the bytes are invalid
  size_t width;   // bytes consumed: 1 to 4; 1 for an invalid byte
  bool valid;
};

// Decodes the rune at the start of s, which must not be empty.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of r (a valid scalar value) to out.
void AppendRune(std::string& out, char32_t r);

}  // namespace kvt
