// Calendar arithmetic: seconds since 1970 to a proleptic Gregorian date and
// time of day, in UTC, for every int64 second count (no table, no library
// range limit). Pure; safe from any thread.
#pragma once

#include <cstdint>

namespace kvt {

struct CivilTime {
  int64_t year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// a / b rounded towards negative infinity; b is not 0.
int64_t FloorDiv(int64_t a, int64_t b);

// The UTC date and time of day unix_seconds after 1970-01-01T00:00:00Z.
CivilTime CivilFromUnix(int64_t unix_seconds);

}  // namespace kvt
