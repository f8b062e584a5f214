// Windows: a console gets the text as UTF-16 through WriteConsoleW, which
// shows every character whatever the console's code page; anything else
// gets the UTF-8 bytes through the C runtime.
#include "platform/windows/console.h"
#include "platform/write_text.h"

namespace kvt::platform {

void WriteText(std::FILE* stream, std::string_view text) {
  if (const HANDLE console = win::ConsoleOf(stream)) {
    // Whatever the C runtime still holds for the stream goes out first.
    std::fflush(stream);
    (void)win::WriteConsoleText(console, text);  // nothing to do if it fails
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace kvt::platform
