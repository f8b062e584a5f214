// The path and name rules for text that comes from signed metadata or from the
// install folder's own records, before any of it touches the file system.
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace kvt {

// True when path may be used as a relative path inside the install folder on
// every platform the player runs on: 1 to 1,024 bytes, slash-separated, no
// empty, "." or ".." segment, no segment ending in "." or a blank, none of
// \ : * ? " < > | or a control character, and no reserved device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9) as a segment's stem.
bool SafeRelPath(std::string_view path);

// True when name is an acceptable component name: 1 to 64 bytes of a-z, 0-9,
// ".", "-" and "_", not beginning with ".".
bool SafeName(std::string_view name);

}  // namespace kvt
