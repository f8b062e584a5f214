// RunProgram on POSIX: posix_spawnp with a pipe as standard input that
// already holds the whole input, and one pipe for standard output and
// error, read until the child closes it. The input is written before the
// child exists, so a child that never reads it cannot leave us blocked or
// hit by SIGPIPE. POSIX_SPAWN_SETSID gives the child a session without a
// controlling terminal, which is what makes a prompt (a passphrase asked on
// /dev/tty) fail at once.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/format.h"
#include "platform/environment.h"
#include "platform/posix/child.h"
#include "platform/posix/sys_error.h"
#include "platform/run_program.h"

namespace kvt::platform {
namespace {

// Both ends of a pipe, closed on every way out.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    Close(0);
    Close(1);
  }
  void Close(int end) {
    if (fds[end] >= 0) ::close(fds[end]);
    fds[end] = -1;
  }
};

// Owns the file actions and attributes of one start.
class StartSetup {
 public:
  StartSetup() {
    fa_ok_ = posix_spawn_file_actions_init(&fa_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  ~StartSetup() {
    if (fa_ok_) posix_spawn_file_actions_destroy(&fa_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  StartSetup(const StartSetup&) = delete;
  StartSetup& operator=(const StartSetup&) = delete;

  // Returns 0 or the errno of the first step that failed.
  int Prepare(int in, int out) {
    if (!fa_ok_ || !attr_ok_) return ENOMEM;
    int rc = 0;
    auto step = [&](int r) {
      if (rc == 0) rc = r;
    };
    step(posix_spawn_file_actions_adddup2(&fa_, in, 0));
    step(posix_spawn_file_actions_adddup2(&fa_, out, 1));
    step(posix_spawn_file_actions_adddup2(&fa_, out, 2));
    step(posix_spawn_file_actions_addclosefrom_np(&fa_, 3));
    // Our blocked and ignored signals are not the helper's.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    step(posix_spawnattr_setsigmask(&attr_, &none));
    step(posix_spawnattr_setsigdefault(&attr_, &all));
    step(posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID));
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &fa_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
  bool fa_ok_ = false;
  bool attr_ok_ = false;
};

}  // namespace

Result<ProgramRun> RunProgram(const std::string& program, const std::vector<std::string>& args,
                              std::string_view input) {
  if (input.size() > kMaxProgramInput) {
    return Fail(Errorf("start %s: %d bytes of input, more than the %d it may be given", program,
                       input.size(), kMaxProgramInput));
  }
  Pipe in, out;
  if (::pipe2(in.fds, O_CLOEXEC) != 0 || ::pipe2(out.fds, O_CLOEXEC) != 0) {
    return Fail(SysError("start", program, errno));
  }
  for (size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(in.fds[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("start", program, errno));
    done += static_cast<size_t>(n);
  }
  in.Close(1);

  StartSetup setup;
  if (const int rc = setup.Prepare(in.fds[0], out.fds[1]); rc != 0) {
    return Fail(SysError("start", program, rc));
  }
  const ExecArrays exec(program, args, CurrentEnvironment());
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), exec.argv(),
                                exec.envp());
  if (rc != 0) return Fail(SysError("start", program, rc));
  in.Close(0);
  out.Close(1);

  ProgramRun run;
  std::array<char, 4096> buf;
  int read_error = 0;
  for (;;) {
    const ssize_t n = ::read(out.fds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error = errno;
    if (n <= 0) break;
    const size_t room = kMaxProgramOutput - run.output.size();
    run.output.append(buf.data(), std::min(room, static_cast<size_t>(n)));
  }
  // Closed before the wait, so a child still writing after a failed read
  // gets an error instead of blocking on a pipe no one reads.
  out.Close(0);
  TRY_ASSIGN(run.exit_code, WaitForExit(pid));
  if (read_error != 0) return Fail(SysError("read the output of", program, read_error));
  return run;
}

}  // namespace kvt::platform
