// RunAttached on POSIX: posix_spawn with only the three standard descriptors
// passed on, then waitpid. No fork+exec by hand, so nothing runs in the child
// before exec and a failure to exec comes back as the call's result.
//
// While we wait, the stop signals are the child's to handle: each one that
// reaches us is passed on to it, so that the child ends the run its own
// orderly way and we stay to pass on its exit code (the counterpart of the
// Windows side, where our console handler swallows Ctrl+C). A signal that
// is ignored here is left so, and stays ignored in the child.
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <atomic>
#include <iterator>

#include "platform/posix/child.h"
#include "platform/posix/sys_error.h"
#include "platform/run_attached.h"

namespace kvt::platform {
namespace {

constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP};

// The child the stop signals go to; 0 while there is none. A signal handler
// can reach nothing else.
std::atomic<pid_t> g_attached_child{0};

void PassOn(int sig) {
  const pid_t child = g_attached_child.load();
  if (child > 0) (void)::kill(child, sig);
}

// Passes the stop signals on while it lives. A caught signal is back to its
// default action in the child after exec, as it was here at start.
class PassOnStopSignals {
 public:
  PassOnStopSignals() {
    for (size_t i = 0; i < std::size(kPassedOn); ++i) {
      struct sigaction now {};
      if (::sigaction(kPassedOn[i], nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = PassOn;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      if (::sigaction(kPassedOn[i], &sa, &previous_[i]) == 0) set_[i] = true;
    }
  }
  ~PassOnStopSignals() {
    for (size_t i = 0; i < std::size(kPassedOn); ++i) {
      if (set_[i]) ::sigaction(kPassedOn[i], &previous_[i], nullptr);
    }
    g_attached_child.store(0);
  }
  PassOnStopSignals(const PassOnStopSignals&) = delete;
  PassOnStopSignals& operator=(const PassOnStopSignals&) = delete;

 private:
  struct sigaction previous_[std::size(kPassedOn)]{};
  bool set_[std::size(kPassedOn)] = {};
};

}  // namespace

Result<int> RunAttached(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  if (const int rc = posix_spawn_file_actions_init(&fa); rc != 0) return Fail(SysError("start", program, rc));
  // Descriptors 0-2 stay as they are; anything else we hold (a lock file, a
  // descriptor opened without O_CLOEXEC) is not the child's business.
  int rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  const ExecArrays exec(program, args, env);
  const PassOnStopSignals pass_on;
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, exec.argv(), exec.envp());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(SysError("start", program, rc));
  g_attached_child.store(pid);
  return WaitForExit(pid);
}

void EndWithStarter() {
#ifdef __linux__
  // SIGKILL, as a job's end kills on Windows: a starter that was asked to
  // stop passed the request on already, so this is only for one that was
  // killed outright.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
}

}  // namespace kvt::platform
