/*
 * Converts between UTF-8 bytes and code points. DecodeRune reads one rune and reports how far to
 * advance, so a caller can walk a text by adding up widths; AppendRune writes the opposite way.
 */
#include "base/utf8.h"

#include <string>

namespace kvt {

DecodedRune DecodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Width 1 on failure lets the caller resume at the very next byte, which may start a valid rune.
  const DecodedRune bad{kReplacementChar, 1, false};
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  // Allowed range of the second byte, which rules out overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  size_t width;
  char32_t r;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    width = 2, r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    width = 3, r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    width = 4, r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // Must come before the continuation bytes are read, or a cut-off sequence would be read past its
  // end.
  if (s.size() < width) return bad;
  if (b(1) < lo || b(1) > hi) return bad;
  // Each continuation byte adds six bits: e2 84 aa goes 0x2, 0x84, 0x212A.
  r = (r << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < width; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return bad;
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, width, true};
}

// 0xE4 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x24 give c3 a4.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace kvt
