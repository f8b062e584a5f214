// ReadFileAtMost: a whole-file read for files whose size nobody vouches for
// (a trust anchor named on the command line may be a device that never
// ends), which stops once the file is known to be too large.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt::platform {

// The file's bytes when it holds at most max_bytes; else the error
// "<path> is larger than <max_bytes> bytes", after reading one byte more
// than that at the most. Open and read errors as ReadFile gives them.
Result<std::string> ReadFileAtMost(std::string_view path, int64_t max_bytes);

}  // namespace kvt::platform
