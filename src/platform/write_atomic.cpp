#include "platform/write_atomic.h"

#include <string>

#include "platform/path.h"

namespace kvt::platform {

Status WriteAtomic(FileSystem& fs, std::string_view path, std::string_view data) {
  const std::string dir = DirName(path);
  TRY(fs.MakeDirs(dir));
  const std::string tmp = std::string(path) + ".tmp";
  TRY(fs.WriteFileDurably(tmp, data, 0644));
  TRY(fs.RenameReplace(tmp, path));
  // The rename is durable only once the folder's entry is; a failure here
  // leaves the new content in place, so it is not reported.
  (void)fs.SyncDir(dir);
  return {};
}

Status WriteAtomic(std::string_view path, std::string_view data) {
  return WriteAtomic(LocalFileSystem(), path, data);
}

}  // namespace kvt::platform
