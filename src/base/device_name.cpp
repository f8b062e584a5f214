#include "base/device_name.h"

#include <array>

namespace kvt {
namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameLetters(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (Upper(text[i]) != upper[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> DeviceName(std::string_view name) {
  // Every name of every file of a release passes here when its metadata is
  // read, so most are told apart by their first and fourth characters.
  if (name.size() < 3) return std::nullopt;
  switch (name[0] | 0x20) {
    case 'a':
    case 'c':
    case 'l':
    case 'n':
    case 'p':
      break;
    default:
      return std::nullopt;
  }
  if (name.size() > 3) {
    const char c = name[3];
    const bool may_follow = c == '.' || c == ':' || c == ' ' || (c >= '1' && c <= '9') ||
                            c == '\xc2' || (c | 0x20) == 'i' || (c | 0x20) == 'o';
    if (!may_follow) return std::nullopt;
  }
  // The base ends at the first "." or ":"; blanks at its end do not count.
  // Past its seventh other character a name is none: the longest device is
  // CONOUT$.
  size_t length = 0;
  for (size_t i = 0; i < name.size() && name[i] != '.' && name[i] != ':'; ++i) {
    if (name[i] == ' ') continue;
    if (i >= 7) return std::nullopt;
    length = i + 1;
  }
  const std::string_view base = name.substr(0, length);
  if (base.size() < 3) return std::nullopt;
  static constexpr std::array<std::string_view, 6> kWhole = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kWhole) {
    if (SameLetters(base, device)) return std::string(device);
  }
  const std::string_view stem = base.substr(0, 3);
  if (!SameLetters(stem, "COM") && !SameLetters(stem, "LPT")) return std::nullopt;
  const std::string_view digit = base.substr(3);
  // U+00B9, U+00B2 and U+00B3 in UTF-8: Windows counts them as 1, 2 and 3.
  const bool numbered = (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') ||
                        digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3";
  if (!numbered) return std::nullopt;
  std::string device;
  for (char c : stem) device += Upper(c);
  device += digit;
  return device;
}

}  // namespace kvt
