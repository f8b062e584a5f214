// Files in use: whether any file of a folder is held open by a running
// program, the last sign of a player before its version folder is deleted
// or replaced. It catches what the other signs miss (a player that left its
// launch's process group, or was never started by us), at the cost of
// looking at every file or every process.
#pragma once

#include <string_view>

namespace kvt::platform {

// Whether another process holds a file under folder open, runs one or maps
// one. Never fails: what cannot be looked at counts as not in use.
//
// Linux: the open descriptors, memory maps and executables of this user's
// processes (those whose /proc entries can be read; this process is left
// out), compared by path with the folder as the system resolves it.
//
// Windows: each file is opened for writing with no sharing; a sharing or
// lock violation means another handle, a running image or a mapped section
// holds it (read-only files are tried for reading). Executables and DLLs
// are tried first and always all of them; the other files until about two
// seconds have passed, which bounds the cost in a folder of many thousand
// files. The open itself may, for that instant, make a program that opens
// the same file fail as if the file were held. A file hard-linked from
// another folder counts as held when a program holds it through that other
// name, as the system keeps one sharing state per file.
bool FilesInUse(std::string_view folder);

}  // namespace kvt::platform
