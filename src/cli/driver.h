// The driver: the bootstrapper's start-up sequence and the dispatch of its
// command word. The only place that prints an error and picks an exit code.
#pragma once

#include <span>
#include <string>

#include "cli/session.h"
#include "platform/process.h"

namespace kvt::cli {

// Runs the bootstrapper with the arguments after the program name; returns
// the exit code. swap is how its own file gives way to a staged
// bootstrapper: the system's way, unless a test build asks for the other.
int Run(std::span<const std::string> args, const Console& console,
        platform::ExecutableSwap swap = platform::kExecutableSwap);

}  // namespace kvt::cli
