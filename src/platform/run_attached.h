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
//
// While we wait, a request to stop is the child's to handle: Ctrl+C (and on
// POSIX SIGTERM and SIGHUP, which are passed on to it) does not end us. The
// child does not outlive us: on Windows it runs in a job that ends it when
// this process ends, however it ends (a front end's TerminateProcess
// included); the programs it starts in turn break away from that job, so
// the player it launches outlives both. On POSIX the child ties itself to us
// with EndWithStarter. Where the system refuses the job (a job of ours that
// forbids it, before Windows 8), the child runs untied.
Result<int> RunAttached(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env);

// To be called first thing by a program that RunAttached started: the
// POSIX half of the tie. On Linux the system then kills this process
// (SIGKILL) when the one that started it ends; a starter that was killed in
// the moment before the call goes unnoticed. Does nothing elsewhere (on
// Windows the starter's job does it).
void EndWithStarter();

}  // namespace kvt::platform
