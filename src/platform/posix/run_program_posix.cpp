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

// Standard input from in, output and error to out, nothing else of ours;
// a session of its own (no controlling terminal). Returns 0 or the errno of
// the first step that failed.
int PrepareStart(SpawnSetup& setup, int in, int out) {
  if (const int rc = setup.Ready(); rc != 0) return rc;
  int rc = 0;
  auto step = [&](int r) {
    if (rc == 0) rc = r;
  };
  posix_spawn_file_actions_t* fa = setup.actions();
  step(posix_spawn_file_actions_adddup2(fa, in, 0));
  step(posix_spawn_file_actions_adddup2(fa, out, 1));
  step(posix_spawn_file_actions_adddup2(fa, out, 2));
  step(posix_spawn_file_actions_addclosefrom_np(fa, 3));
  step(setup.SetFlags(POSIX_SPAWN_SETSID));
  return rc;
}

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

  SpawnSetup setup;
  if (const int rc = PrepareStart(setup, in.fds[0], out.fds[1]); rc != 0) {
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
