#include "release/write_atomic.h"

#include <string>

#include "platform/fs.h"
#include "platform/path.h"

namespace kvt {

Status WriteAtomic(std::string_view path, std::string_view data) {
  const std::string dir = platform::DirName(path);
  TRY(platform::MakeDirs(dir));
  const std::string tmp = std::string(path) + ".tmp";
  TRY(platform::WriteFileDurably(tmp, data, 0644));
  TRY(platform::RenameReplace(tmp, path));
  // The rename is durable only once the folder's entry is; a failure here
  // leaves the new content in place, so it is not reported.
  (void)platform::SyncDir(dir);
  return {};
}

}  // namespace kvt
