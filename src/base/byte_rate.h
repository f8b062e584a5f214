// Byte rates as a person writes them for -limit-rate and the configuration's
// "limitRate": a number of bytes per second, such as "500K", "2M" or "1.5M".
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kvt {

// Parses text: a decimal number (digits with an optional fraction, no sign
// or exponent) and an optional suffix K, M or G in either letter case, each
// 1024 times the one before (so "1.5M" is 1,572,864 bytes per second, as
// download tools count). A fraction of a byte is dropped. "" and any
// spelling of zero give 0, which means no cap. Fails with the reason alone,
// for the caller to name the value: a text of another form, a non-zero rate
// below 1 byte per second, one too large for a 64-bit count.
Result<int64_t> ParseByteRate(std::string_view text);

}  // namespace kvt
