#include "platform/write_atomic.h"

#include <string>

#include "platform/path.h"
#include "platform/temp_name.h"

namespace kvt::platform {

Status WriteAtomic(FileSystem& fs, std::string_view path, std::string_view data) {
  const std::string dir = DirName(path);
  TRY(fs.MakeDirs(dir));
  // A name of this write's own: two processes writing the same file at once
  // (launches updating the status file) must never rename each other's
  // half-written bytes into place.
  const std::string tmp = TempPathBeside(path);
  Status st = fs.WriteFileDurably(tmp, data, 0644);
  if (st) st = fs.RenameReplace(tmp, path);
  if (!st) {
    (void)fs.RemoveFile(tmp);
    return st;
  }
  // The rename is durable only once the folder's entry is; a failure here
  // leaves the new content in place, so it is not reported.
  (void)fs.SyncDir(dir);
  return {};
}

Status WriteAtomic(std::string_view path, std::string_view data) {
  return WriteAtomic(LocalFileSystem(), path, data);
}

}  // namespace kvt::platform
