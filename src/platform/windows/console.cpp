#include "platform/windows/console.h"

#include <io.h>

#include <algorithm>
#include <string>

#include "platform/windows/win32.h"

namespace kvt::platform::win {

HANDLE ConsoleOf(std::FILE* stream) {
  if (stream == nullptr) return nullptr;
  const int fd = _fileno(stream);
  if (fd < 0) return nullptr;
  const intptr_t h = _get_osfhandle(fd);
  if (h == -1 || h == -2) return nullptr;
  // _isatty also says yes for the NUL device, which is a character device
  // too; only GetConsoleMode tells a console.
  DWORD mode = 0;
  return ::GetConsoleMode(reinterpret_cast<HANDLE>(h), &mode) != 0 ? reinterpret_cast<HANDLE>(h)
                                                                   : nullptr;
}

bool WriteConsoleText(HANDLE console, std::string_view text) {
  const std::wstring wide = Widen(text);
  // Older consoles refuse a single write much past 64 KiB.
  constexpr size_t kPiece = 16 * 1024;
  for (size_t at = 0; at < wide.size();) {
    size_t n = std::min(kPiece, wide.size() - at);
    // A surrogate pair stays in one piece.
    if (n < wide.size() - at && wide[at + n - 1] >= 0xD800 && wide[at + n - 1] <= 0xDBFF) --n;
    DWORD written = 0;
    if (!::WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(n), &written, nullptr) ||
        written == 0) {
      return false;
    }
    at += written;
  }
  return true;
}

}  // namespace kvt::platform::win
