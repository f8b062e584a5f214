// WriteAtomic: the one way the program writes a state file, a trusted metadata
// copy or the status file. Readers see the old content or the new, never a
// part; a committed write survives a power cut.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"
#include "platform/fs.h"

namespace kvt::platform {

// Writes data to a temporary file of its own beside path (TempPathBeside,
// mode 0644), flushes it to stable storage, renames it over path and flushes
// the folder. The folder is created first when missing. Any number of
// processes and threads may write one path at once: a reader sees one whole
// write or another, never a mix or an empty file. Returns the first failure
// unchanged; path then keeps its previous content and the temporary file is
// removed.
Status WriteAtomic(FileSystem& fs, std::string_view path, std::string_view data);

// The same on the machine's file system, whose rename waits up to
// wait_for_holders for another program to let go of the file (RenameReplace):
// a writer that will try again soon anyway need not wait at all.
Status WriteAtomic(std::string_view path, std::string_view data,
                   std::chrono::milliseconds wait_for_holders = kWaitForHolders);

}  // namespace kvt::platform
