// POSIX: the group and other read and write bits of stat(); execute bits
// alone give nobody the content, so they do not count.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/file_mode.h"
#include "platform/posix/sys_error.h"

namespace kvt::platform {

Result<std::optional<uint32_t>> OpenToOtherUsers(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  if ((st.st_mode & (S_IRWXG | S_IRWXO) & ~(S_IXGRP | S_IXOTH)) == 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_mode & 0777);
}

}  // namespace kvt::platform
