// POSIX (Linux): syncfs on a descriptor of the folder flushes its whole file
// system in one call.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/flush_fs.h"
#include "platform/posix/sys_error.h"

namespace kvt::platform {

bool CanFlushFileSystem() { return true; }

Status FlushFileSystem(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  const int rc = ::syncfs(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SysError("sync file system of", path, err));
  return {};
}

}  // namespace kvt::platform
