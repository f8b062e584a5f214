#include "platform/write_atomic.h"

#include <string>

#include "platform/path.h"
#include "platform/temp_name.h"

namespace kvt::platform {
namespace {

// WriteAtomic with rename(from, to) for its last step.
template <typename Rename>
Status WriteAtomicWith(FileSystem& fs, std::string_view path, std::string_view data,
                       Rename&& rename) {
  const std::string dir = DirName(path);
  TRY(fs.MakeDirs(dir));
  // A name of this write's own: two processes writing the same file at once
  // (launches updating the status file) must never rename each other's
  // half-written bytes into place.
  const std::string tmp = TempPathBeside(path);
  Status st = fs.WriteFileDurably(tmp, data, 0644);
  if (st) st = rename(tmp, path);
  if (!st) {
    (void)fs.RemoveFile(tmp);
    return st;
  }
  // The rename is durable only once the folder's entry is; a failure here
  // leaves the new content in place, so it is not reported.
  (void)fs.SyncDir(dir);
  return {};
}

}  // namespace

Status WriteAtomic(FileSystem& fs, std::string_view path, std::string_view data) {
  return WriteAtomicWith(fs, path, data, [&](std::string_view from, std::string_view to) {
    return fs.RenameReplace(from, to);
  });
}

Status WriteAtomic(std::string_view path, std::string_view data,
                   std::chrono::milliseconds wait_for_holders) {
  return WriteAtomicWith(LocalFileSystem(), path, data,
                         [&](std::string_view from, std::string_view to) {
                           return platform::RenameReplace(from, to, wait_for_holders);
                         });
}

}  // namespace kvt::platform
