// Spawn on POSIX: posix_spawn, so nothing runs between fork and exec in
// this process's (possibly multi-threaded) image, and a failure to exec
// comes back as the call's result instead of a child that exits at once.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/format.h"
#include "platform/posix/child.h"
#include "platform/posix/sys_error.h"
#include "platform/spawn.h"

extern char** environ;

namespace kvt::platform {
namespace {

// The player's start: the three standard descriptors on the null device,
// then every other descriptor closed, so it inherits nothing of ours whether
// or not its opener remembered O_CLOEXEC; dir its working folder (when
// given). Returns 0 or the errno of the first step that failed.
int PrepareSpawn(SpawnSetup& setup, const std::string& dir, bool own_group) {
  if (const int rc = setup.Ready(); rc != 0) return rc;
  int rc = 0;
  auto step = [&](int r) {
    if (rc == 0) rc = r;
  };
  posix_spawn_file_actions_t* fa = setup.actions();
  step(posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0));
  step(posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0));
  step(posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0));
  step(posix_spawn_file_actions_addclosefrom_np(fa, 3));
  if (!dir.empty()) step(posix_spawn_file_actions_addchdir_np(fa, dir.c_str()));
  short flags = 0;
  // A process group of its own, led by the child (group id 0 stands for
  // the child's pid): whatever it starts stays in the group, so a player
  // whose first process only starts the game and exits is still found.
  if (own_group) {
    step(posix_spawnattr_setpgroup(setup.attr(), 0));
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  step(setup.SetFlags(flags));
  return rc;
}

}  // namespace

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), owned_(std::exchange(other.owned_, false)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = std::exchange(other.pid_, 0);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

Process::~Process() { Release(); }

Result<int> Process::Wait() {
  if (!owned_ || pid_ <= 0) return Fail(Sprintf("wait for process %d: already released", pid_));
  auto code = WaitForExit(static_cast<pid_t>(pid_));
  if (code) owned_ = false;
  return code;
}

void Process::Release() {
  if (!owned_ || pid_ <= 0) return;
  owned_ = false;
  // Reaps a child that has already ended; one still running is left alone.
  (void)::waitpid(static_cast<pid_t>(pid_), nullptr, WNOHANG);
}

Result<Process> Spawn(const SpawnRequest& req) {
  SpawnSetup setup;
  if (const int rc = PrepareSpawn(setup, req.dir, !req.group.empty()); rc != 0) {
    return Fail(SysError("start", req.program, rc));
  }
  const ExecArrays exec(req.program, req.args, req.env);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, req.program.c_str(), setup.actions(), setup.attr(),
                               exec.argv(), exec.envp());
  if (rc != 0) return Fail(SysError("start", req.program, rc));
  return Process(static_cast<int>(pid));
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

bool SameEnvName(std::string_view a, std::string_view b) { return a == b; }

}  // namespace kvt::platform
