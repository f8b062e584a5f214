// The player group: the processes a launch starts and every process they
// start in turn, so that a launcher stub that starts the game and exits
// still leaves the game counted as the player. On Windows a job object named
// per install, which every launch of that install joins and which never ends
// its processes when closed; on POSIX a process group led by the process the
// launch started, whose id is that process's id. A process that leaves the
// group on purpose (a new session, another job) is no longer seen here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::platform {

// One live process of a group.
struct GroupProcess {
  uint32_t pid = 0;
  std::string image;  // full path of its executable; empty when it cannot be read
};

// What the system tells of a group's live processes.
struct GroupMembers {
  // How many processes of the group are alive; at least listed.size(). More
  // when the system counts them but cannot list them all.
  int64_t live = 0;
  std::vector<GroupProcess> listed;
};

// The live processes of the group that a launch with SpawnRequest::group =
// name started, whose first process had the id leader: on Windows the job
// object called name (leader unused); on POSIX this user's processes in the
// process group leader (name unused). None when the group does not exist,
// has ended or cannot be asked.
GroupMembers ListPlayerGroup(std::string_view name, int64_t leader);

}  // namespace kvt::platform
