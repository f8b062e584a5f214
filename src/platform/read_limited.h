// ReadFileAtMost: a whole-file read for files whose size nobody vouches for
// (a trust anchor named on the command line, a file of a store folder),
// which refuses what is not a regular file and stops once the file is known
// to be too large.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace kvt::platform {

// The bytes from file's position to its end when they are at most
// max_bytes; else max_bytes + 1 of them, enough for the caller to tell a
// file that is too large without holding more. Read errors as File gives
// them.
Result<std::string> ReadAtMost(File& file, int64_t max_bytes);

// The file's bytes when it holds at most max_bytes; else the error
// "<path> is larger than <max_bytes> bytes", after reading one byte more
// than that at the most. Opened with File::OpenReadRegular, so a FIFO or a
// device fails at once; open and read errors as File gives them.
Result<std::string> ReadFileAtMost(std::string_view path, int64_t max_bytes);

}  // namespace kvt::platform
