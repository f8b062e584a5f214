// Running a program attached to this process: it shares our standard input,
// output and error and our working folder, and we wait for it. This is how
// the bootstrapper hands a run over to a new copy of itself; the player is
// started with Spawn (spawn.h) instead, detached from our streams.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kvt::platform {

// Starts program with args (the arguments after the program itself, passed
// as spawn.h describes), this process's standard input, output and error and
// no other inherited handle or descriptor, in this process's working folder,
// with env ("NAME=VALUE" each, in this order) as its whole environment.
// The signal mask and ignored signals pass on as they are (as across any
// exec), so the child meets a console interrupt as this process would have
// at its start. Waits for it to end and returns its exit code; -1 when it
// ended without one (killed by a signal on POSIX). Fails when it cannot be
// started or the wait fails.
Result<int> RunAttached(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env);

}  // namespace kvt::platform
