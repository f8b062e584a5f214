// Running a helper program to its end and keeping what it said: the tools
// the publisher hands work to (the code signer), whose exit code says
// whether they did it and whose own words say why not. Unlike Spawn (the
// player) and RunAttached (a new bootstrapper), the child shares nothing
// interactive with us: it gets its input from us, gives its output back to
// us, and cannot ask the person at the terminal anything.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kvt::platform {

// The most input a program run here may be given: the input is written
// whole before the program starts, so it must fit a pipe's buffer.
inline constexpr size_t kMaxProgramInput = 4096;

// The most output kept of a program run here; more is read and dropped.
inline constexpr size_t kMaxProgramOutput = 64 * 1024;

struct ProgramRun {
  int exit_code = -1;  // -1 when it ended without one (killed by a signal on POSIX)
  std::string output;  // its standard output and standard error, as they came
};

// Runs program with args (the arguments after the program itself, passed
// as spawn.h describes), in this process's working folder and environment,
// and waits for it to end. A program named without a folder is looked up
// the way the system looks up commands (PATH). Its standard input holds
// input (at most kMaxProgramInput bytes) and then ends; its standard output
// and standard error come back together in output. It runs without a
// terminal (on POSIX in a session of its own, on Windows without a
// console), so a program that would prompt there fails instead of waiting.
// Fails when it cannot be started, with the kNotFound kind when there is
// no such program.
Result<ProgramRun> RunProgram(const std::string& program, const std::vector<std::string>& args,
                              std::string_view input = {});

}  // namespace kvt::platform
