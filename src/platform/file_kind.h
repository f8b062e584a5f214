// File kinds: what a path names (a plain file, a folder, a link, or one of
// the special files that block an open or never end when read) and where a
// link finally leads. For code that reads a folder it was handed and must
// neither be led out of it by a link nor hang on a FIFO where it expects a
// file (the publisher's component folders). Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt::platform {

enum class FileKind {
  kFile,    // a regular file
  kFolder,
  kLink,    // a symbolic link; on Windows any name-surrogate reparse point (junctions too)
  kFifo,    // a named pipe
  kDevice,  // a character or block device
  kSocket,
  kOther,
};

// The kind of the entry at path itself: a link is kLink, not followed. An
// error of the not-found kind when nothing is there.
Result<FileKind> EntryKind(std::string_view path);

// The kind of what path leads to, every link followed. A link that leads
// nowhere is an error of the not-found kind.
Result<FileKind> TargetKind(std::string_view path);

// Where path finally leads: absolute, every link followed, no "." or ".."
// elements, the way the system names it (on Windows the final path of the
// open file). A link that leads nowhere is an error of the not-found kind.
Result<std::string> ResolvedPath(std::string_view path);

// The kind for messages, with its article: "a FIFO", "a device".
std::string_view FileKindText(FileKind kind);

}  // namespace kvt::platform
