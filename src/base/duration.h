// Durations written as a signed sequence of decimal numbers with units, such
// as "300ms", "-1.5h" or "1m30s". Units: ns, us (or µs), ms, s, m, h, and
// where the caller allows them d (24h): the publisher's expiries and
// warnings run to weeks and months, "30d" rather than "720h".
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace kvt {

// Which units a duration may use. The bootstrapper's own flags keep to
// hours and below, so "1d" stays an unknown unit there.
enum class DurationUnits { kUpToHours, kWithDays };

// Parses text into nanoseconds. "0" needs no unit; anything else does.
// Errors: time: invalid duration "x", time: missing unit in duration "x",
// time: unknown unit "u" in duration "x"; values beyond the range of a
// signed 64-bit nanosecond count are invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text,
                                               DurationUnits units = DurationUnits::kUpToHours);

}  // namespace kvt
