// POSIX: isatty and the TIOCGWINSZ request on the stream's descriptor.
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/terminal.h"

namespace kvt::platform {

bool IsTerminal(std::FILE* stream) {
  if (stream == nullptr) return false;
  const int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
}

size_t TerminalWidth(std::FILE* stream) {
  if (!IsTerminal(stream)) return 0;
  struct winsize ws {};
  if (::ioctl(fileno(stream), TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace kvt::platform
