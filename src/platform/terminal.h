// Whether a standard stream is shown to a person: a terminal or console
// rather than a file, a pipe or the null device. Output meant for a person's
// eyes only (a progress line redrawn in place) is written only then, so what
// programs read from a redirected stream never changes.
#pragma once

#include <cstddef>
#include <cstdio>

namespace kvt::platform {

// True when stream (stdout or stderr) writes to a terminal. Never fails:
// anything that cannot be settled counts as not a terminal.
bool IsTerminal(std::FILE* stream);

// The width in columns of the terminal that stream writes to; 0 when it is
// no terminal or cannot tell. Asked anew each time: a window can be resized.
size_t TerminalWidth(std::FILE* stream);

}  // namespace kvt::platform
