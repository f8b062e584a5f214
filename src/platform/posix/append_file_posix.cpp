#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/append_file.h"
#include "platform/posix/sys_error.h"

namespace kvt::platform {

// O_APPEND moves to the end and writes in one step, so concurrent appenders
// each get their own stretch of the file. The data goes out in as few
// write calls as the system allows; a log line is far below the size that
// could be split.
Status AppendFile(std::string_view path, std::string_view data) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SysError("open", path, errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(SysError("write", path, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Fail(SysError("close", path, errno));
  return {};
}

}  // namespace kvt::platform
