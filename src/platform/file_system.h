// FileSystem: the file-system calls that installing, repairing, rolling back
// and self-updating make, behind one interface. Production code gets the
// machine's own (LocalFileSystem); a test wraps it to watch every call or to
// make any one of them fail, and so proves that each step of a swap leaves an
// install that is either untouched or finished.
//
// The calls mean exactly what the free functions of fs.h, file.h,
// flush_files.h and move_hold.h of the same names mean. An implementation must be safe to call
// from several threads at once: download workers share one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/move_hold.h"

namespace kvt::platform {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Reads.
  virtual Result<std::string> ReadFile(std::string_view path) = 0;
  virtual Result<File> OpenRead(std::string_view path) = 0;
  virtual Result<int64_t> FileSize(std::string_view path) = 0;
  virtual std::vector<int64_t> FileSizes(std::string_view dir,
                                         std::span<const std::string_view> rel_paths) = 0;
  virtual bool FileExists(std::string_view path) = 0;
  virtual DirListing ListDir(std::string_view path) = 0;
  virtual std::vector<std::string> WalkFiles(std::string_view root) = 0;
  virtual Result<DiskSpace> FreeSpace(std::string_view path) = 0;
  // Changes nothing, but decides whether a later rename can be blocked.
  virtual Result<MoveHold> HoldForMove(std::string_view path) = 0;

  // Changes.
  virtual Result<File> OpenWrite(std::string_view path) = 0;
  virtual Status WriteFileDurably(std::string_view path, std::string_view data, uint32_t mode) = 0;
  virtual Status MakeDirs(std::string_view path) = 0;
  virtual Status RenameReplace(std::string_view from, std::string_view to) = 0;
  virtual Status RemoveFile(std::string_view path) = 0;
  virtual Status RemoveAll(std::string_view path) = 0;
  virtual Status HardLink(std::string_view target, std::string_view link) = 0;
  virtual Status MarkExecutable(std::string_view path) = 0;
  virtual Status SyncDir(std::string_view dir) = 0;
  // Changes nothing that can be seen; only a hint for a later FlushFiles.
  virtual void StartFlush(std::string_view path) = 0;
  virtual Status FlushFiles(std::span<const std::string> files,
                            std::span<const std::string> folders) = 0;
};

// The machine's file system. It holds no state, so one object serves every
// caller for the life of the process.
FileSystem& LocalFileSystem();

}  // namespace kvt::platform
