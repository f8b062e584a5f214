// File services: whole-file reads, durable writes, renames over existing
// files, folder creation and the flush that makes a rename survive a power
// cut. Every failure is an Error naming the path; "does not exist" failures
// have the kNotFound kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt::platform {

// Reads the whole file.
Result<std::string> ReadFile(std::string_view path);

// Creates the folder and any missing parents (mode 0755 where modes exist).
// An existing folder is success.
Status MakeDirs(std::string_view path);

// Creates or empties path (mode: permission bits before the process mask,
// where modes exist), writes data, flushes it to stable storage and closes it.
Status WriteFileDurably(std::string_view path, std::string_view data, uint32_t mode);

// Renames from over to, replacing an existing file in one step.
Status RenameReplace(std::string_view from, std::string_view to);

// Flushes a folder's entries to stable storage, so a rename inside it
// survives a power cut. Does nothing where the platform has no such flush.
Status SyncDir(std::string_view dir);

bool FileExists(std::string_view path);

// Whether the existing file at path is held in use by a running program, the
// way the system refuses to open a running executable for writing. A file
// that does not exist, or that the user may not write, does not count as
// held; any other failure to open it does.
bool FileLocked(std::string_view path);

}  // namespace kvt::platform
