// RunAttached on POSIX: posix_spawn with only the three standard descriptors
// passed on, then waitpid. No fork+exec by hand, so nothing runs in the child
// before exec and a failure to exec comes back as the call's result.
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/sys_error.h"
#include "platform/run_attached.h"

namespace kvt::platform {
namespace {

std::vector<char*> CArray(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<int> RunAttached(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  if (const int rc = posix_spawn_file_actions_init(&fa); rc != 0) return Fail(SysError("start", program, rc));
  // Descriptors 0-2 stay as they are; anything else we hold (a lock file, a
  // descriptor opened without O_CLOEXEC) is not the child's business.
  int rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<std::string> argv_texts;
  argv_texts.reserve(args.size() + 1);
  argv_texts.push_back(program);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = env;
  const std::vector<char*> argv = CArray(argv_texts);
  const std::vector<char*> envp = CArray(env_texts);
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(SysError("start", program, rc));

  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return Fail(SysError("wait for process", std::to_string(pid), r < 0 ? errno : ECHILD));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace kvt::platform
