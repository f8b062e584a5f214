// POSIX: isatty on the stream's descriptor.
#include <unistd.h>

#include "platform/terminal.h"

namespace kvt::platform {

bool IsTerminal(std::FILE* stream) {
  if (stream == nullptr) return false;
  const int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
}

}  // namespace kvt::platform
