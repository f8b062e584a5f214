// RunAttached on POSIX: posix_spawn with only the three standard descriptors
// passed on, then waitpid. No fork+exec by hand, so nothing runs in the child
// before exec and a failure to exec comes back as the call's result.
#include <spawn.h>
#include <sys/types.h>

#include "platform/posix/child.h"
#include "platform/posix/sys_error.h"
#include "platform/run_attached.h"

namespace kvt::platform {

Result<int> RunAttached(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  if (const int rc = posix_spawn_file_actions_init(&fa); rc != 0) return Fail(SysError("start", program, rc));
  // Descriptors 0-2 stay as they are; anything else we hold (a lock file, a
  // descriptor opened without O_CLOEXEC) is not the child's business.
  int rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  const ExecArrays exec(program, args, env);
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, exec.argv(), exec.envp());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(SysError("start", program, rc));
  return WaitForExit(pid);
}

}  // namespace kvt::platform
