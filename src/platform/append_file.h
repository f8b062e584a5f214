// Appending to a log file: each call adds its bytes at the end in one write,
// so lines from two processes appending at once never overwrite each other.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kvt::platform {

// Opens path for appending (creating it, mode 0644 where modes exist, when
// missing), writes data at its end and closes it. The folder must exist.
Status AppendFile(std::string_view path, std::string_view data);

}  // namespace kvt::platform
