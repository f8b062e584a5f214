#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/format.h"
#include "platform/file.h"
#include "platform/file_kind.h"
#include "platform/posix/mode_kind.h"
#include "platform/posix/sys_error.h"

namespace kvt::platform {

Result<File> File::OpenRead(std::string_view path) {
  const std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return File(fd, p);
}

Result<File> File::OpenReadRegular(std::string_view path) {
  const std::string p(path);
  int fd;
  do {
    // Without O_NONBLOCK the open of a FIFO waits for a writer, for ever and
    // deaf to signals that only set a flag. A regular file ignores it.
    fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("open", path, errno));
  File file(fd, p);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  // The same text a read of the folder gives, which callers have long seen.
  if (S_ISDIR(st.st_mode)) return Fail(SysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("%s is not a regular file", path));
  // Reads of a regular file never wait anyway; the flag goes so that the
  // descriptor behaves like any other for whoever reads it.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(SysError("fcntl", path, errno));
  }
  return file;
}

Result<File> File::OpenWrite(std::string_view path) {
  const std::string p(path);
  int fd;
  do {
    // O_APPEND is deliberately absent: a resumed download may have to restart
    // the file from 0, which needs writes at the position, not at the end.
    fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return File(fd, p);
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<int64_t> File::SeekEnd() {
  const off_t pos = ::lseek(static_cast<int>(handle_), 0, SEEK_END);
  if (pos < 0) return Fail(SysError("seek", path_, errno));
  return static_cast<int64_t>(pos);
}

Status File::Seek(int64_t offset) {
  if (::lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Fail(SysError("seek", path_, errno));
  }
  return {};
}

Status File::Truncate(int64_t size) {
  int rc;
  do {
    rc = ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(SysError("truncate", path_, errno));
  return {};
}

Result<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return Fail(SysError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<size_t> File::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(SysError("read", path_, errno));
  }
}

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status File::Sync() {
  // fsync flushes the bytes together with the size, which the next resume
  // takes as the count of bytes already present.
  int rc;
  do {
    rc = ::fsync(static_cast<int>(handle_));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(SysError("sync", path_, errno));
  return {};
}

Status File::Close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried.
  if (::close(fd) != 0) return Fail(SysError("close", path_, errno));
  return {};
}

}  // namespace kvt::platform
