// File services: whole-file reads, durable writes, renames over existing
// files, folder creation and the flush that makes a rename survive a power
// cut. Every failure is an Error naming the path; "does not exist" failures
// have the kNotFound kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>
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

// WriteFileDurably of a file that must be new: fails when anything is at
// path, a link too (even one that leads nowhere, which is never followed to
// create its target), so a file is never written where someone else chose.
Status CreateFileDurably(std::string_view path, std::string_view data, uint32_t mode);

// How long a rename waits, unless told otherwise, for another program to let
// go of either file. Windows refuses to move or replace a file that someone
// holds open without delete sharing (a reader through the C runtime, a virus
// scanner), and most such holds end within moments. Elsewhere nothing holds
// a rename up, so no rename ever waits.
inline constexpr std::chrono::milliseconds kWaitForHolders{1000};

// Renames from over to, replacing an existing file in one step. A rename
// that another program holds up is tried again until wait_for_holders has
// passed; zero gives up after the first try.
Status RenameReplace(std::string_view from, std::string_view to,
                     std::chrono::milliseconds wait_for_holders = kWaitForHolders);

// Flushes a folder's entries to stable storage, so a rename inside it
// survives a power cut. Does nothing where the platform has no such flush.
Status SyncDir(std::string_view dir);

// Deletes a file (or an empty folder). A path that does not exist is an
// error of the not-found kind.
Status RemoveFile(std::string_view path);

// Deletes path with everything below it; a missing path is success.
Status RemoveAll(std::string_view path);

// Makes link a new name of the existing file target.
Status HardLink(std::string_view target, std::string_view link);

// Lets the file be started as a program where the platform has such a right
// (execute for whoever may read it); does nothing elsewhere.
Status MarkExecutable(std::string_view path);

// The size of the file at path.
Result<int64_t> FileSize(std::string_view path);

// The sizes of many files under the folder dir, named by paths relative to
// it with forward slashes; -1 for each one whose size cannot be had (no such
// file, no access). What FileSize of each joined path would give, at a
// fraction of the cost for a release of many files: the folder of a run of
// files is looked up once for the whole run, not once for each of them.
std::vector<int64_t> FileSizes(std::string_view dir, std::span<const std::string_view> rel_paths);

// The names of a folder's entries (no "." or ".."), in no particular order.
// On a failure part-way, the names read so far come with the error.
struct DirListing {
  std::vector<std::string> names;
  std::optional<Error> error;
};
DirListing ListDir(std::string_view path);

// Every entry below root that is not a folder, as full paths; folders are
// walked, not listed, and links are not followed. Entries that cannot be read
// are skipped.
std::vector<std::string> WalkFiles(std::string_view root);

// Room on the file system that holds path.
struct DiskSpace {
  int64_t free_bytes = 0;  // available to this user
  // The unit files take space in: a file of one byte still takes one block.
  // 4096 where the system does not tell.
  int64_t block_bytes = 4096;
};
Result<DiskSpace> FreeSpace(std::string_view path);

// Whether anything (file, folder, ...) exists at path.
bool FileExists(std::string_view path);
// Whether path is an existing folder (following links).
bool IsDir(std::string_view path);

// Whether the existing file at path is held in use by a running program, the
// way the system refuses to open a running executable for writing. A file
// that does not exist, or that the user may not write, does not count as
// held; any other failure to open it does.
bool FileLocked(std::string_view path);

}  // namespace kvt::platform
