// Files in use on Linux, from /proc: a process holds a file of the folder
// when one of its descriptors, memory maps or its executable names a path
// inside it. The kernel names them by their resolved paths, so the folder is
// resolved the same way before comparing.
#include "platform/file_kind.h"
#include "platform/files_in_use.h"
#include "platform/posix/proc_scan.h"

namespace kvt::platform {

bool FilesInUse(std::string_view folder) {
  const Result<std::string> resolved = ResolvedPath(folder);
  if (!resolved) return false;
  const std::string prefix = *resolved == "/" ? "/" : *resolved + "/";
  // A file deleted while open reads "<path> (deleted)", still inside.
  const auto inside = [&](const std::string& path) { return path.starts_with(prefix); };
  bool found = false;
  proc::ForEachOwnProcess([&](pid_t pid) {
    const auto outside = [&](const std::string& path) { return !inside(path); };
    found = inside(proc::LinkOf(pid, "exe")) || !proc::ForEachOpenPath(pid, outside) ||
            !proc::ForEachMappedPath(pid, outside);
    return !found;
  });
  return found;
}

}  // namespace kvt::platform
