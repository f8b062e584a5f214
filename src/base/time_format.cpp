#include "base/time_format.h"

#include <cstdio>

namespace kvt {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string FormatRFC3339At(int64_t unix_seconds, int64_t nanos, bool with_fraction,
                            int offset_seconds, bool utc_z) {
  const int64_t local = unix_seconds + offset_seconds;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y),
                        m, d, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                        static_cast<int>(secs % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (with_fraction && nanos > 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac(buf, static_cast<size_t>(n));
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset_seconds == 0 && utc_z) {
    out += 'Z';
  } else {
    const int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', off / 3600,
                      off / 60 % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {
void Split(SystemTime t, int64_t* secs, int64_t* nanos) {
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
