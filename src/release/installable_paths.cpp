#include "release/installable_paths.h"

#include <unordered_map>

#include "base/format.h"
#include "base/lower_case.h"

namespace kvt {

std::optional<std::string> UninstallablePaths(std::span<const std::string> paths) {
  // Lower-case file paths and folder paths, each mapped to the path that
  // introduced it, so a message can name both sides of a clash.
  std::unordered_map<std::string, std::string> files, folders;
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    const std::string_view name = std::string_view(path).substr(slash + 1);
    if (name.size() > kMaxNameBytes) {
      return Sprintf("file %q has a name of %d bytes; file systems hold at most %d", path, name.size(),
                     kMaxNameBytes);
    }
    const std::string lower = LowerCase(path);
    size_t start = 0;
    for (size_t at = lower.find('/'); at != std::string::npos; at = lower.find('/', at + 1)) {
      if (at - start > kMaxNameBytes) {
        return Sprintf("file %q has a folder name longer than %d bytes", path, kMaxNameBytes);
      }
      start = at + 1;
      const std::string folder = lower.substr(0, at);
      if (const auto f = files.find(folder); f != files.end()) {
        return Sprintf("file %q needs a folder where file %q lies", path, f->second);
      }
      folders.emplace(folder, path);
    }
    if (const auto d = folders.find(lower); d != folders.end()) {
      return Sprintf("file %q lies where file %q needs a folder", path, d->second);
    }
    files.emplace(lower, path);
  }
  return std::nullopt;
}

}  // namespace kvt
