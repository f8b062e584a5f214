// Windows: _isatty also says yes for the NUL device, which is a character
// device too, so the test is whether the stream's handle is a console, which
// only GetConsoleMode can tell.
#include <io.h>

#include "platform/terminal.h"
#include "platform/windows/win32.h"

namespace kvt::platform {

namespace {

// The console handle behind stream, or nullptr when it is no console.
HANDLE ConsoleOf(std::FILE* stream) {
  if (stream == nullptr) return nullptr;
  const int fd = _fileno(stream);
  if (fd < 0) return nullptr;
  const intptr_t h = _get_osfhandle(fd);
  if (h == -1 || h == -2) return nullptr;
  DWORD mode = 0;
  return ::GetConsoleMode(reinterpret_cast<HANDLE>(h), &mode) != 0 ? reinterpret_cast<HANDLE>(h) : nullptr;
}

}  // namespace

bool IsTerminal(std::FILE* stream) { return ConsoleOf(stream) != nullptr; }

size_t TerminalWidth(std::FILE* stream) {
  const HANDLE console = ConsoleOf(stream);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (console == nullptr || !::GetConsoleScreenBufferInfo(console, &info)) return 0;
  return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

}  // namespace kvt::platform
