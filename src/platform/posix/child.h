// What both ways of starting a child on POSIX share (Spawn and RunAttached):
// the argument and environment arrays posix_spawn takes, and the wait for
// the child's exit. Internal to the POSIX seam.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace kvt::platform {

// argv (program, then args) and envp as null-terminated arrays of pointers
// into strings this object owns; neither copied nor moved, so the pointers
// stay valid for as long as it lives.
class ExecArrays {
 public:
  ExecArrays(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env);
  ExecArrays(const ExecArrays&) = delete;
  ExecArrays& operator=(const ExecArrays&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> argv_texts_;
  std::vector<std::string> env_texts_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// Waits for the child pid to end (through interruptions by signals) and
// returns its exit code, or -1 when a signal ended it.
Result<int> WaitForExit(pid_t pid);

}  // namespace kvt::platform
