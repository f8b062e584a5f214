#include "release/installable_paths.h"

#include <vector>

#include "base/device_name.h"
#include "base/format.h"
#include "base/lower_case.h"

namespace kvt {

namespace {

std::string DeviceProblem(std::string_view path, bool folder, std::string_view device) {
  return Sprintf("file %q has a %s name that Windows takes for the device %s", path,
                 folder ? "folder" : "file", device);
}

}  // namespace

std::optional<std::string> DeviceInPath(std::string_view path) {
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    const std::string_view name =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (const auto device = DeviceName(name)) {
      return DeviceProblem(path, slash != std::string_view::npos, *device);
    }
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

std::optional<std::string> UninstallablePaths(std::span<const std::string> paths) {
  FoldedPaths folded;
  size_t bytes = 0;
  for (const std::string& path : paths) bytes += path.size();
  folded.Reserve(paths.size(), bytes);
  for (const std::string& path : paths) folded.Add(path);
  const std::vector<std::string_view> views(paths.begin(), paths.end());
  return UninstallablePaths(views, folded);
}

std::optional<std::string> UninstallablePaths(std::span<const std::string_view> paths,
                                              const FoldedPaths& folded) {
  // Folded file paths and folder paths, each remembering the path that
  // introduced it, so a message can name both sides of a clash.
  FoldedSet files(folded, paths.size());
  FoldedSet folders(folded, 64);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string_view path = paths[i];
    const size_t slash = path.rfind('/');
    const std::string_view name = path.substr(slash + 1);
    if (name.size() > kMaxNameBytes) {
      return Sprintf("file %q has a name of %d bytes; file systems hold at most %d", path, name.size(),
                     kMaxNameBytes);
    }
    if (const auto device = DeviceName(name)) return DeviceProblem(path, false, *device);
    const std::string_view lower = folded[i];
    size_t start = 0;
    for (size_t at = lower.find('/'); at != std::string_view::npos; at = lower.find('/', at + 1)) {
      if (at - start > kMaxNameBytes) {
        return Sprintf("file %q has a folder name longer than %d bytes", path, kMaxNameBytes);
      }
      start = at + 1;
    }
    // The folders of this path, deepest first. Once one is known, so are
    // all above it, and each of those was checked against the files and
    // for a device name when it was first seen: the files of one folder
    // cost one lookup each.
    for (size_t at = lower.rfind('/'); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : lower.rfind('/', at - 1)) {
      if (folders.Insert(i, at)) break;
      const size_t parent = at == 0 ? std::string_view::npos : lower.rfind('/', at - 1);
      const size_t begin = parent == std::string_view::npos ? 0 : parent + 1;
      if (const auto device = DeviceName(lower.substr(begin, at - begin))) {
        return DeviceProblem(path, true, *device);
      }
      if (const auto f = files.Find(lower.substr(0, at))) {
        return Sprintf("file %q needs a folder where file %q lies", path, paths[*f]);
      }
    }
    if (const auto d = folders.Find(lower)) {
      return Sprintf("file %q lies where file %q needs a folder", path, paths[*d]);
    }
    (void)files.Insert(i, lower.size());
  }
  return std::nullopt;
}

}  // namespace kvt
