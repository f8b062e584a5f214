/*
 * Turns points in time into RFC 3339 text. The shorter functions all end in FormatRFC3339At; those
 * given a SystemTime first go through Split, which cuts it into whole seconds and a nanosecond
 * remainder.
 */
#include "base/time_format.h"

#include <cstdio>

#include "base/calendar.h"

namespace kvt {
std::string FormatRFC3339At(int64_t unix_seconds, int64_t nanos, bool with_fraction,
                            int offset_seconds, bool utc_z) {
  // Added before the calendar split, so the date too moves with the zone.
  const CivilTime c = CivilFromUnix(unix_seconds + offset_seconds);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year),
                        c.month, c.day, c.hour, c.minute, c.second);
  std::string out(buf, static_cast<size_t>(n));
  // A fraction above zero has a non-zero digit, which stops the stripping before the point:
  // 120000000 gives ".12".
  if (with_fraction && nanos > 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac(buf, static_cast<size_t>(n));
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset_seconds == 0 && utc_z) {
    out += 'Z';
  } else {
    // -19800 prints as "-05:30"; seconds beyond a whole minute are dropped.
    const int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', off / 3600,
                      off / 60 % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {
void Split(SystemTime t, int64_t* secs, int64_t* nanos) {
  // Rounding down keeps nanos non-negative before 1970: -1 ns becomes second -1 plus 999999999.
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  *secs = FloorDiv(ns, 1000000000);
  *nanos = ns - *secs * 1000000000;
}
}  // namespace

std::string FormatRFC3339(SystemTime t) {
  int64_t s, n;
  Split(t, &s, &n);
  return FormatRFC3339At(s, n, false, 0, true);
}

std::string FormatRFC3339Nano(SystemTime t) {
  int64_t s, n;
  Split(t, &s, &n);
  return FormatRFC3339At(s, n, true, 0, true);
}

std::string FormatUnixRFC3339(int64_t unix_seconds) {
  return FormatRFC3339At(unix_seconds, 0, false, 0, true);
}

}  // namespace kvt
