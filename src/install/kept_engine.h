// Kept engine targets: the signed engine-targets file each installed version
// was assembled from, kept as launcher/state/versions/<folder>.kvtm exactly
// as fetched. A version that is no longer the store's newest (after a
// rollback with a hold, or one a staged rollout keeps) is still verified,
// repaired and launched by its own signed file list through it.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "install/current.h"
#include "install/install_layout.h"
#include "platform/file_system.h"
#include "release/engine.h"

namespace kvt {

// Keeps bytes, an engine-targets file, as the one of version_dir
// ("game/<name>"), replacing an older one in one step.
Status KeepEngine(platform::FileSystem& fs, const InstallLayout& layout, std::string_view version_dir,
                  std::string_view bytes);

// Whether version_dir has a kept file.
bool HasKeptEngine(platform::FileSystem& fs, const InstallLayout& layout, std::string_view version_dir);

// The kept engine targets of version_dir, or nothing when there is none or it
// does not parse. Its signatures were checked when it was fetched, and the
// file is written only after that, so they are not checked again.
std::optional<Engine> LoadKeptEngine(platform::FileSystem& fs, const InstallLayout& layout,
                                     std::string_view version_dir);

// Removes every kept file but those of record's folder and its previous one.
void PruneKeptEngines(platform::FileSystem& fs, const InstallLayout& layout, const Current& record);

}  // namespace kvt
