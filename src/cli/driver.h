// The driver: the bootstrapper's start-up sequence and the dispatch of its
// command word. The only place that prints an error and picks an exit code.
#pragma once

#include <span>
#include <string>

#include "cli/session.h"

namespace kvt::cli {

// Runs the bootstrapper with the arguments after the program name; returns
// the exit code. self_swap is how its own file gives way to a staged
// bootstrapper.
int Run(std::span<const std::string> args, const Console& console, const SelfSwap& self_swap = {});

}  // namespace kvt::cli
