// WriteAtomic: the one way the program writes a state file, a trusted metadata
// copy or the status file. Readers see the old content or the new, never a
// part; a committed write survives a power cut.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"

namespace kvt::platform {

// Writes data to path + ".tmp" (created or emptied, mode 0644), flushes it to
// stable storage, renames it over path and flushes the folder. The folder is
// created first when missing. Returns the first failure unchanged; path then
// keeps its previous content and the ".tmp" file may stay behind.
Status WriteAtomic(FileSystem& fs, std::string_view path, std::string_view data);

// The same on the machine's file system.
Status WriteAtomic(std::string_view path, std::string_view data);

}  // namespace kvt::platform
