#include "base/byte_rate.h"

#include <charconv>
#include <cmath>
#include <string>

namespace kvt {

Result<int64_t> ParseByteRate(std::string_view text) {
  if (text.empty()) return int64_t{0};
  const auto malformed = [] {
    return Fail(
        Error("want bytes per second: a number with an optional K, M or G, such as 500K or 1.5M"));
  };
  std::string_view number = text;
  double unit = 1;
  switch (number.back()) {
    case 'k':
    case 'K':
      unit = 1024.0;
      break;
    case 'm':
    case 'M':
      unit = 1024.0 * 1024;
      break;
    case 'g':
    case 'G':
      unit = 1024.0 * 1024 * 1024;
      break;
    default:
      break;
  }
  if (unit != 1) number.remove_suffix(1);
  // Digits and at most one point, with a digit somewhere: what from_chars
  // would take beyond that (exponents, "inf", signs) is not a rate.
  bool digit = false;
  bool point = false;
  for (const char c : number) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return malformed();
    }
  }
  if (!digit) return malformed();
  // from_chars wants a digit before the point.
  const std::string padded =
      number.front() == '.' ? "0" + std::string(number) : std::string(number);
  double value = 0;
  const auto [end, ec] = std::from_chars(padded.data(), padded.data() + padded.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail(Error("value out of range"));
  if (ec != std::errc() || end != padded.data() + padded.size()) return malformed();
  const double bytes = std::floor(value * unit);
  // 2^63 is the first value a signed 64-bit count cannot hold.
  if (!(bytes < 9223372036854775808.0)) return Fail(Error("value out of range"));
  if (bytes < 1 && value > 0) return Fail(Error("less than 1 byte per second"));
  return static_cast<int64_t>(bytes);
}

}  // namespace kvt
