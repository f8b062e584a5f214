/*
 * Turns a duration text into signed nanoseconds. ParseDuration strips the sign, then loops over
 * pairs of number and unit, scales each by what UnitNanos returns and adds it to an unsigned
 * total. The sign is applied only at the end, because the negative range reaches one further than
 * the positive.
 */
#include "base/duration.h"

#include <cstdint>
#include <string>

#include "base/format.h"

namespace kvt {
namespace {

// 2^63, the magnitude of the lowest int64 and one more than the highest.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 for an unknown unit, which no real unit uses. Microseconds may be spelled with the
// micro sign or the Greek mu.
uint64_t UnitNanos(std::string_view u, DurationUnits units) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60 * uint64_t{1000000000};
  if (u == "h") return 3600 * uint64_t{1000000000};
  if (u == "d" && units == DurationUnits::kWithDays) return 86400 * uint64_t{1000000000};
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text, DurationUnits units) {
  const auto invalid = [&] { return Fail(Errorf("time: invalid duration %q", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits are dropped, not an error.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Digits that no longer fit are still consumed, so that the unit after them is found.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return Fail(Errorf("time: missing unit in duration %q", text));
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = UnitNanos(unit_text, units);
    if (unit == 0) return Fail(Errorf("time: unknown unit %q in duration %q", unit_text, text));
    // Tested by division, since the product itself could wrap around.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale is 10, so this adds 5 * (3.6e12 / 10) = 1.8e12 to the 3.6e12
      // of the whole part.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) {
    // 2^63 has no positive int64 to negate, so the lowest value is named directly.
    return std::chrono::nanoseconds(total == kLimit ? INT64_MIN : -static_cast<int64_t>(total));
  }
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace kvt
