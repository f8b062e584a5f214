// The console behind a standard stream, for the Windows side of the seam:
// whether a stream shows on a console (terminal_windows.cpp) and text
// written to one as UTF-16 (write_text_windows.cpp).
#pragma once

#include <windows.h>

#include <cstdio>
#include <string_view>

namespace kvt::platform::win {

// The console handle behind stream, or nullptr when it is no console: a
// file, a pipe, the NUL device, or no stream at all.
HANDLE ConsoleOf(std::FILE* stream);

// Writes text (UTF-8; invalid bytes become U+FFFD) to console as UTF-16.
// False when the console refused it, possibly part-way.
bool WriteConsoleText(HANDLE console, std::string_view text);

}  // namespace kvt::platform::win
