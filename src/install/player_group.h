// The player group of an install: the name under which every launch of one
// install folder puts its player and whatever that starts
// (platform/player_group.h), so that running-player detection finds them
// again by the folder alone. A plain function of the layout.
#pragma once

#include <string>

#include "install/install_layout.h"

namespace kvt {

// "Local\kelvanto-player-" and 32 hexadecimal digits of the SHA-256 of the
// install folder's path in lower case: the same for every spelling of the
// folder that differs in letter case only, and for no other folder. Only
// Windows uses the name (a job object in the session's namespace); on POSIX
// the group is known by the launched player's process id.
std::string PlayerGroupName(const InstallLayout& layout);

}  // namespace kvt
