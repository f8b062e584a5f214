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

// How the running executable's file gives way to a new program.
enum class ExecutableSwap {
  // Its name can take another file while it runs (POSIX): one rename puts
  // the new program in place, and the path always names a whole program.
  kReplaceInPlace,
  // Its name stays taken while it runs (Windows): it must move aside before
  // the new program can take the name, so the path is empty for a moment.
  kMoveAsideFirst,
};

#ifdef _WIN32
inline constexpr ExecutableSwap kExecutableSwap = ExecutableSwap::kMoveAsideFirst;
#else
inline constexpr ExecutableSwap kExecutableSwap = ExecutableSwap::kReplaceInPlace;
#endif

// Whether process pid is alive and runs the executable exe (compared without
// regard to letter case). A live process whose image cannot be read counts as
// running exe; one that cannot be queried at all counts as not alive.
bool ProcessAlive(uint32_t pid, std::string_view exe);

// The full path of process pid's executable; empty when there is no such
// process or its image cannot be read.
std::string ProcessImage(uint32_t pid);

}  // namespace kvt::platform
