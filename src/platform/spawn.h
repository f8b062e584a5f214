// Starting a child program: the player, with a prepared environment, its own
// working folder and nothing of ours but what is given explicitly. A Process
// belongs to one thread at a time; it may be moved between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/environment.h"

namespace kvt::platform {

// What to start.
struct SpawnRequest {
  std::string program;            // full path of the executable
  std::vector<std::string> args;  // the arguments after the program itself
  std::string dir;                // the child's working folder
  // The child's whole environment, "NAME=VALUE" each, in this order. On
  // Windows SYSTEMROOT is added from our own environment when missing, since
  // many programs cannot start without it.
  std::vector<std::string> env;
  // When not empty, the player group (player_group.h) the child starts in,
  // which every process it starts joins as well. On Windows the job object
  // of this name, opened or created (allowing breakaway, never ending its
  // processes when closed); the child leaves a job of ours if that job
  // allows it, and runs nested in it otherwise; where the system refuses the
  // job, the child runs outside it. On POSIX a new process group that the
  // child leads: the name only asks for one.
  std::string group = {};
};

// A started child process. Destroying it releases it, like Release.
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int Pid() const { return pid_; }

  // Waits for the child to end and returns its exit code; -1 when it ended
  // without one (killed by a signal on POSIX). Fails when the wait itself
  // fails, and after an earlier Wait or Release.
  Result<int> Wait();

  // Gives the child up: it runs on, and nothing waits for it here. On POSIX
  // a child that has already ended is reaped now; one that ends later stays
  // a zombie until this process ends.
  void Release();

 private:
  friend Result<Process> Spawn(const SpawnRequest& req);
  explicit Process(int pid) : pid_(pid) {}
  Process(int pid, intptr_t handle) : pid_(pid), handle_(handle) {}

  int pid_ = 0;
  intptr_t handle_ = -1;  // the process HANDLE on Windows; unused on POSIX
  bool owned_ = true;     // false once waited for or released
};

// Starts req.program with standard input, output and error on the null
// device and no other inherited handle or descriptor. The argument list is
// the program followed by req.args: on POSIX passed as it is; on Windows
// quoted into a command line that the usual parsing splits back into exactly
// these texts. A program that cannot be started (missing, not executable,
// bad working folder) fails here with the system's reason; on Windows a
// program path or working folder too long to start from, even by its short
// name, fails with a text that says so and what to do.
Result<Process> Spawn(const SpawnRequest& req);

}  // namespace kvt::platform
