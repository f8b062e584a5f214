// The running process: its executable and its identifier.
#pragma once

#include <string>

#include "base/error.h"

namespace kvt::platform {

// Full path of the running executable.
Result<std::string> ExecutablePath();

// This process's identifier.
int CurrentPid();

}  // namespace kvt::platform
