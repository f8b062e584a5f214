/*
 * Runs a program with its output captured through two pipes, by one of two routes. RunBinary uses
 * posix_spawn and can change the environment and working directory; RunBinaryWithFileLimit forks
 * by hand, because posix_spawn has no setting for resource limits. Either way the parent closes
 * its write ends and passes the read ends to Collect, which drains and closes them and then reaps
 * the child.
 */
#include "testing/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace kvt::test {
namespace {

// Reads the child's standard output and error until both close, then waits
// for it and records its exit code.
void Collect(pid_t pid, int out_fd, int err_fd, Ran& ran) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&ran.out, &ran.err};
  int open_fds = 2;
  while (open_fds > 0) {
    // Both pipes are watched together: reading one to its end first would hang if the child filled
    // the other and blocked.
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // revents also reports a hang-up, which was not asked for; the read then returns 0 and the
      // pipe is closed below.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string BinaryPath(const std::string& name) {
  const char* dir = std::getenv("KVT_BIN_DIR");
  return std::string(dir ? dir : "build/bin") + "/" + name;
}

Ran RunBinary(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::map<std::string, std::string>& env) {
  Ran ran;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return ran;

  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    // Inherited variables that env overrides are left out, so no name appears twice with the old
    // value first.
    if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into the strings of envs, which must not change until the spawn is done.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lose close-on-exec, while the original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // This takes effect before the exec, so a relative program path is looked up from cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held a write end, Collect would never see end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    // code stays -1, which no finished child yields.
    ran.err = std::string("spawn: ") + std::strerror(rc);
    return ran;
  }
  Collect(pid, out[0], err[0], ran);
  return ran;
}

Ran RunBinaryWithFileLimit(const std::string& program, const std::vector<std::string>& args,
                           long long max_file_bytes) {
  Ran ran;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return ran;
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are allowed in a threaded process.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const rlimit limit{static_cast<rlim_t>(max_file_bytes), static_cast<rlim_t>(max_file_bytes)};
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);  // an ignored signal stays ignored across exec
    // Exit code 126 means the set-up failed, 127 that the exec did.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
      _exit(126);
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    ran.err = std::string("fork: ") + std::strerror(errno);
    return ran;
  }
  Collect(pid, out[0], err[0], ran);
  return ran;
}

}  // namespace kvt::test
