// Running-player detection: whether a player runs from a version folder, so
// that nothing swaps, repairs or deletes the folder under it. Never fails:
// what cannot be settled counts as not running.
#pragma once

#include <string_view>

#include "install/install_layout.h"

namespace kvt {

// Whether a player runs from the version folder dir (relative, forward
// slashes) of the install at layout; exe is the entry inside it, empty to
// skip the lock test. True when any of these says so, cheapest first:
// EntryOrLaunchedPlayerRunning, PlayerGroupRunsFrom, or a file of the
// folder held open by any program (platform/files_in_use.h).
bool PlayerRunning(const InstallLayout& layout, std::string_view dir, std::string_view exe);

// The two signs of a player that runs the entry or was launched last: the
// entry (when exe is not empty) cannot be opened for writing because a
// process runs it; or the last launch record names a live process whose
// image lies inside the folder and is still the recorded one.
bool EntryOrLaunchedPlayerRunning(const InstallLayout& layout, std::string_view dir,
                                  std::string_view exe);

// Whether a process of the install's player group (player_group.h), the
// last launched player or anything it started and left running, runs from
// the folder dir. A member whose image cannot be read is taken to run from
// the folder of the last launch record, as is the whole group when the
// system counts its processes without listing them.
bool PlayerGroupRunsFrom(const InstallLayout& layout, std::string_view dir);

}  // namespace kvt
