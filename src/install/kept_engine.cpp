/*
 * Saves, looks up, loads and prunes one metadata file per version folder. Each function gets the
 * file's path from KeptEngineFile, so they agree on it without an index.
 */
#include "install/kept_engine.h"

#include <set>

#include "platform/path.h"
#include "platform/write_atomic.h"
#include "release/envelope.h"

namespace kvt {

Status KeepEngine(platform::FileSystem& fs, const InstallLayout& layout, std::string_view version_dir,
                  std::string_view bytes) {
  return platform::WriteAtomic(fs, layout.KeptEngineFile(version_dir), bytes);
}

// Tests only that the file exists; LoadKeptEngine can still return nothing for it.
bool HasKeptEngine(platform::FileSystem& fs, const InstallLayout& layout, std::string_view version_dir) {
  return fs.FileExists(layout.KeptEngineFile(version_dir));
}

std::optional<Engine> LoadKeptEngine(platform::FileSystem& fs, const InstallLayout& layout,
                                     std::string_view version_dir) {
  // A failed read, a file that does not parse as engine targets and a bad body all end the same
  // way, as nothing.
  const auto data = fs.ReadFile(layout.KeptEngineFile(version_dir));
  if (!data) return std::nullopt;
  auto signed_file = ParseSigned(*data, Role::kEngineTargets);
  if (!signed_file) return std::nullopt;
  auto engine = ParseEngine(signed_file->body);
  if (!engine) return std::nullopt;
  return std::move(*engine);
}

void PruneKeptEngines(platform::FileSystem& fs, const InstallLayout& layout, const Current& record) {
  // Both sides of the comparison go through CleanPath, since the set matches exact strings. With
  // game/8 current and game/7 previous, 8.kvtm and 7.kvtm stay and 6.kvtm goes.
  std::set<std::string> keep = {platform::CleanPath(layout.KeptEngineFile(record.dir))};
  if (record.previous) keep.insert(platform::CleanPath(layout.KeptEngineFile(record.previous->dir)));
  const std::string dir = layout.KeptEngineDir();
  for (const std::string& name : fs.ListDir(dir).names) {
    const std::string path = platform::CleanPath(platform::JoinPath({dir, name}));
    // Only the metadata of what is installed is kept; a file left over is
    // worth nothing and is tried again at the next install.
    if (!keep.contains(path)) (void)fs.RemoveFile(path);
  }
}

}  // namespace kvt
