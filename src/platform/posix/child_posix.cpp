/*
 * Prepares what posix_spawn takes and collects the child's exit afterwards. ExecArrays owns the
 * strings its pointer arrays refer to, SpawnSetup tracks which of its two parts were made, and
 * WaitForExit turns the wait status into a code.
 */
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/posix/child.h"
#include "platform/posix/sys_error.h"

namespace kvt::platform {
namespace {

// The pointers lead into texts, so that vector must not change afterwards. Program sh with two
// arguments gives four entries, the last one null.
std::vector<char*> CArray(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

SpawnSetup::SpawnSetup() {
  fa_ok_ = posix_spawn_file_actions_init(&fa_) == 0;
  attr_ok_ = posix_spawnattr_init(&attr_) == 0;
}

SpawnSetup::~SpawnSetup() {
  if (fa_ok_) posix_spawn_file_actions_destroy(&fa_);
  if (attr_ok_) posix_spawnattr_destroy(&attr_);
}

int SpawnSetup::SetFlags(short extra) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The system lets no process change the action of SIGKILL or SIGSTOP, so they stay out of the
  // set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (const int rc = posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
  if (const int rc = posix_spawnattr_setsigdefault(&attr_, &all); rc != 0) return rc;
  // The mask and set above take effect only through these two flags. Each call replaces all flags,
  // so extras from an earlier call are lost.
  return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra);
}

ExecArrays::ExecArrays(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env)
    : env_texts_(env) {
  argv_texts_.reserve(args.size() + 1);
  argv_texts_.push_back(program);
  argv_texts_.insert(argv_texts_.end(), args.begin(), args.end());
  argv_ = CArray(argv_texts_);
  envp_ = CArray(env_texts_);
}

Result<int> WaitForExit(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return Fail(SysError("wait for process", std::to_string(pid), r < 0 ? errno : ECHILD));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Exit codes lie between 0 and 255, so -1 cannot be mistaken for one.
  return -1;
}

}  // namespace kvt::platform
