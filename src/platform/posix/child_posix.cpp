/*
 * Builds the pointer arrays a child is started with and waits for its exit. ExecArrays fills its
 * own strings first and only then takes pointers into them, because a later change to those
 * vectors could move the text.
 */
#include <sys/wait.h>

#include <cerrno>

#include "platform/posix/child.h"
#include "platform/posix/sys_error.h"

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
    // errno means something only after a negative return, so an unexpected pid is reported as
    // ECHILD.
    return Fail(SysError("wait for process", std::to_string(pid), r < 0 ? errno : ECHILD));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace kvt::platform
