// Running-player detection: whether a player runs from a version folder, so
// that nothing swaps, repairs or deletes the folder under it. Never fails:
// what cannot be settled counts as not running.
#pragma once

#include <string_view>

#include "install/install_layout.h"

namespace kvt {

// Whether a player runs from the version folder dir (relative, forward
// slashes) of the install at layout; exe is the entry inside it, empty to
// skip the lock test.
bool PlayerRunning(const InstallLayout& layout, std::string_view dir, std::string_view exe);

}  // namespace kvt
