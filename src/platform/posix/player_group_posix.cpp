// The player group on POSIX: the process group that the launched player
// leads. Its members are found by their group id in /proc; only this user's
// processes count, since a group id freed by the player's group may later be
// taken by anyone's.
#include <cstdint>

#include "platform/player_group.h"
#include "platform/posix/proc_scan.h"
#include "platform/process.h"

namespace kvt::platform {

GroupMembers ListPlayerGroup(std::string_view /*name*/, int64_t leader) {
  GroupMembers out;
  if (leader <= 0 || leader > INT32_MAX) return out;
  const auto group = static_cast<pid_t>(leader);
  proc::ForEachOwnProcess([&](pid_t pid) {
    if (proc::ProcessGroupOf(pid) == group) {
      out.listed.push_back({static_cast<uint32_t>(pid), ProcessImage(static_cast<uint32_t>(pid))});
    }
    return true;
  });
  out.live = static_cast<int64_t>(out.listed.size());
  return out;
}

}  // namespace kvt::platform
