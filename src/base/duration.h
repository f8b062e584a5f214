// Durations written as a signed sequence of decimal numbers with units, such
// as "300ms", "-1.5h" or "1m30s". Units: ns, us (or µs), ms, s, m, h.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace kvt {

// Parses text into nanoseconds. "0" needs no unit; anything else does.
// Errors: time: invalid duration "x", time: missing unit in duration "x",
// time: unknown unit "u" in duration "x"; values beyond the range of a
// signed 64-bit nanosecond count are invalid.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace kvt
