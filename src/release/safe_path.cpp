/*
 * Decides whether a relative path or a single name may be used, without changing it. SafeRelPath
 * splits at forward slashes and passes each piece to SafeSegment, which applies Windows naming
 * rules on every platform. SafeName stands apart and works from a list of allowed characters.
 */
#include "release/safe_path.h"

#include <array>
#include <string>

namespace kvt {
namespace {

// Windows reserves device names in any letter case and with any extension, so the part before the
// first dot is compared: "nul.txt" and "Com1.log" are reserved, "com0" and "console" are not.
bool ReservedStem(std::string_view segment) {
  std::string stem(segment.substr(0, segment.find('.')));
  if (stem.size() > 4) return false;
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view r : kPlain) {
    if (stem == r) return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

bool SafeSegment(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == "..") return false;
  // Windows drops these endings, so "a." would name the same file as "a".
  if (seg.back() == '.' || seg.back() == ' ') return false;
  for (char ch : seg) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the next test.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20) return false;  // includes the zero byte
    switch (c) {
      case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        return false;
      default:
        break;
    }
  }
  return !ReservedStem(seg);
}

}  // namespace

bool SafeRelPath(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "a//b" and "a/" fail here through their empty segment.
    if (!SafeSegment(seg)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool SafeName(std::string_view name) {
  // Refusing a leading dot also rules out "." and "..", whose characters are allowed below.
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kvt
