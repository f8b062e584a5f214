/*
 * Takes an exclusive flock on a file, created if absent, by trying without blocking until the lock
 * is free, an error comes up or the context is cancelled. The lock lives as long as the returned
 * object.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/file_lock.h"
#include "platform/posix/sys_error.h"

namespace kvt::platform {

FileLock::~FileLock() {
  // Closing the descriptor releases the flock.
  ::close(handle_);
}

Result<std::unique_ptr<FileLock>> FileLock::Acquire(std::string_view path, const Context& ctx,
                                                     const std::function<void()>& on_wait) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SysError("open", path, errno));
  // Owns the descriptor from here on, so the error returns below close it too.
  std::unique_ptr<FileLock> lock(new FileLock(fd));
  bool told = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(SysError("lock", path, errno));
    // The caller hears of the wait once, after the first refused try.
    if (!told) {
      if (on_wait) on_wait();
      told = true;
    }
    // flock has no timed wait; polling keeps Ctrl+C prompt.
    if (!ctx.Sleep(std::chrono::milliseconds(100))) return Fail(Error::Cancelled());
  }
}

}  // namespace kvt::platform
