// POSIX: lstat and stat tell the kinds apart; realpath resolves.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/file_kind.h"
#include "platform/posix/mode_kind.h"
#include "platform/posix/sys_error.h"

namespace kvt::platform {

// lstat does not follow a link in the last element, so the mode is the link's own, even when its
// target is gone.
Result<FileKind> EntryKind(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  return KindOfMode(st.st_mode);
}

// stat follows links, so a link whose target is missing fails here although EntryKind succeeds.
Result<FileKind> TargetKind(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return KindOfMode(st.st_mode);
}

Result<std::string> ResolvedPath(std::string_view path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  const std::unique_ptr<char, decltype(&std::free)> resolved(
      ::realpath(std::string(path).c_str(), nullptr), &std::free);
  if (!resolved) return Fail(SysError("realpath", path, errno));
  return std::string(resolved.get());
}

}  // namespace kvt::platform
