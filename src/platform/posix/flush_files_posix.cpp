// POSIX (Linux): sync_file_range starts a file's writeback without waiting
// and without flushing the device's cache; fdatasync then waits for what is
// left and flushes the cache, for this file alone. A folder is flushed with
// fsync of a descriptor opened on it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/flush_files.h"
#include "platform/posix/sys_error.h"

namespace kvt::platform {
namespace {

// Opens path for reading (which is all a flush needs, so a file without
// write permission flushes too) and runs flush on the descriptor; the error
// of a file system that cannot flush that kind of file counts as done.
template <typename Flush>
Status OnDescriptor(std::string_view path, int flags, const char* what, Flush&& flush) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | flags);
  if (fd < 0) return Fail(SysError("open", path, errno));
  int rc;
  do {
    rc = flush(fd);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return Fail(SysError(what, path, err));
  return {};
}

}  // namespace

bool FlushNeedsWriteAccess() { return false; }

void StartFlush(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // A hint only: whatever this does not start, the flush later writes.
  if (fd < 0) return;
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  ::close(fd);
}

Status FlushFileData(std::string_view path) {
  return OnDescriptor(path, 0, "sync", [](int fd) { return ::fdatasync(fd); });
}

Status FlushFolder(std::string_view path) {
  return OnDescriptor(path, O_DIRECTORY, "sync", [](int fd) { return ::fsync(fd); });
}

}  // namespace kvt::platform
