#include "base/trim_space.h"

#include "base/utf8.h"

namespace kvt {
namespace {

// Unicode's White_Space property, as far as it goes outside ASCII.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // Decoded forwards, since UTF-8 cannot be decoded reliably from the end
  // of invalid text; invalid bytes are never space.
  size_t begin = std::string_view::npos;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!d.valid || !IsSpace(d.rune)) {
      if (begin == std::string_view::npos) begin = i;
      end = i + d.width;
    }
    i += d.width;
  }
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, end - begin);
}

}  // namespace kvt
