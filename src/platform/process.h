// The running process: its executable and its identifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt::platform {

// Full path of the running executable.
Result<std::string> ExecutablePath();

// This process's identifier.
int CurrentPid();

// Whether process pid is alive and runs the executable exe (compared without
// regard to letter case). A live process whose image cannot be read counts as
// running exe; one that cannot be queried at all counts as not alive.
bool ProcessAlive(uint32_t pid, std::string_view exe);

}  // namespace kvt::platform
