// RFC 3339 time stamps in UTC: "2026-12-15T11:49:09Z", optionally with up to
// nine fractional digits whose trailing zeros are dropped.
#pragma once

#include <chrono>
#include <string>

namespace kvt {

using SystemTime = std::chrono::system_clock::time_point;

// Whole seconds, zone "Z".
std::string FormatRFC3339(SystemTime t);
// Up to nine fractional digits, trailing zeros (and a zero fraction) dropped.
std::string FormatRFC3339Nano(SystemTime t);

// Whole seconds since 1970 in the whole-seconds form above.
std::string FormatUnixRFC3339(int64_t unix_seconds);

// The same forms for a time given as seconds since 1970 and nanoseconds,
// at a zone offset in seconds east of UTC ("Z" when the offset is 0 and
// utc_z is set, "+01:00" style otherwise).
std::string FormatRFC3339At(int64_t unix_seconds, int64_t nanos, bool with_fraction,
                            int offset_seconds, bool utc_z);

}  // namespace kvt
