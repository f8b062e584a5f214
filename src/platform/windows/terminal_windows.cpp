// Windows: _isatty also says yes for the NUL device, which is a character
// device too, so the test is whether the stream's handle is a console, which
// only GetConsoleMode can tell.
#include <io.h>

#include "platform/terminal.h"
#include "platform/windows/win32.h"

namespace kvt::platform {

bool IsTerminal(std::FILE* stream) {
  if (stream == nullptr) return false;
  const int fd = _fileno(stream);
  if (fd < 0) return false;
  const intptr_t h = _get_osfhandle(fd);
  if (h == -1 || h == -2) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(reinterpret_cast<HANDLE>(h), &mode) != 0;
}

}  // namespace kvt::platform
