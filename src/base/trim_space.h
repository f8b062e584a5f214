// TrimSpace: what files and servers hand us, without the white space around
// it. Pure; safe from any thread.
#pragma once

#include <string_view>

namespace kvt {

// s without white space at either end: ASCII blanks, tabs and line ends,
// and the Unicode space characters (NEL, NO-BREAK SPACE, the separators).
std::string_view TrimSpace(std::string_view s);

}  // namespace kvt
