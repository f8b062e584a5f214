// What the ways of starting a child on POSIX share (Spawn, RunAttached and
// RunProgram): the argument and environment arrays posix_spawn takes, its
// file actions and attributes, and the wait for the child's exit. Internal
// to the POSIX seam.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <cerrno>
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

// The file actions and attributes of one posix_spawn, destroyed together.
// Signals we block or ignore (the console interrupt, a broken pipe around
// network calls) are ours, not the child's: SetFlags starts it with an
// empty mask and every signal at its default action.
class SpawnSetup {
 public:
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or ENOMEM when the actions or the attributes could not be made.
  int Ready() const { return fa_ok_ && attr_ok_ ? 0 : ENOMEM; }
  // The default signal state, with these flags besides; 0 or an errno.
  int SetFlags(short extra);

  posix_spawn_file_actions_t* actions() { return &fa_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
  bool fa_ok_ = false;
  bool attr_ok_ = false;
};

// Waits for the child pid to end (through interruptions by signals) and
// returns its exit code, or -1 when a signal ended it.
Result<int> WaitForExit(pid_t pid);

}  // namespace kvt::platform
