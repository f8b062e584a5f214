// Windows: a stream shows to a person when its handle is a console.
#include "platform/terminal.h"
#include "platform/windows/console.h"

namespace kvt::platform {

bool IsTerminal(std::FILE* stream) { return win::ConsoleOf(stream) != nullptr; }

size_t TerminalWidth(std::FILE* stream) {
  const HANDLE console = win::ConsoleOf(stream);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (console == nullptr || !::GetConsoleScreenBufferInfo(console, &info)) return 0;
  return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

}  // namespace kvt::platform
