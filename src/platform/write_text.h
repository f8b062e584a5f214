// WriteText: text for a standard stream, written so that the reader at the
// other end sees the characters the program meant. The program's text is
// UTF-8; a pipe or a file gets those bytes unchanged on every system. A
// Windows console, though, decodes bytes by its own output code page, which
// the program's UTF-8 setting does not change, so "Jürgen" would show as
// mojibake there: text for a console goes to it as UTF-16 instead.
#pragma once

#include <cstdio>
#include <string_view>

namespace kvt::platform {

// Writes text to stream (stdout or stderr) in one piece and flushes it, so
// that lines from several threads never interleave and a reader of a pipe
// sees each as it is written. A failure is ignored, as with any output the
// program cannot take back.
void WriteText(std::FILE* stream, std::string_view text);

}  // namespace kvt::platform
