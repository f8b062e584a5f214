#include "install/running.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/lower_case.h"
#include "install/launch_record.h"
#include "install/player_group.h"
#include "platform/file_kind.h"
#include "platform/files_in_use.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/player_group.h"
#include "platform/process.h"

namespace kvt {
namespace {

// The folder dir of layout, absolute, for the inside test.
std::optional<std::string> FullFolder(const InstallLayout& layout, std::string_view dir) {
  const auto folder = platform::AbsPath(layout.Path(dir));
  if (!folder) return std::nullopt;
  return *folder;
}

// Whether path lies inside folder, without regard to letter case. The
// separator after the folder matters: game/7 does not hold game/70/x.
bool Inside(std::string_view folder, std::string_view path) {
  const auto full = platform::AbsPath(path);
  if (!full) return false;
  return LowerCase(*full).starts_with(LowerCase(folder) + platform::Separator());
}

}  // namespace

bool PlayerRunning(const InstallLayout& layout, std::string_view dir, std::string_view exe) {
  return EntryOrLaunchedPlayerRunning(layout, dir, exe) || PlayerGroupRunsFrom(layout, dir) ||
         platform::FilesInUse(layout.Path(dir));
}

bool EntryOrLaunchedPlayerRunning(const InstallLayout& layout, std::string_view dir,
                                  std::string_view exe) {
  if (!exe.empty()) {
    const std::string entry = layout.Path(std::string(dir) + "/" + std::string(exe));
    if (platform::FileLocked(entry)) return true;
  }
  const std::optional<LastLaunch> last = ReadLastLaunch(layout);
  if (!last) return false;

  const auto folder = FullFolder(layout, dir);
  const auto image = platform::AbsPath(last->exe);
  if (!folder || !image || !Inside(*folder, *image)) return false;
  return platform::ProcessAlive(static_cast<uint32_t>(last->pid), *image);
}

bool PlayerGroupRunsFrom(const InstallLayout& layout, std::string_view dir) {
  const std::optional<LastLaunch> last = ReadLastLaunch(layout);
  // On POSIX the group is known by the last launched player's id alone.
  const platform::GroupMembers members =
      platform::ListPlayerGroup(PlayerGroupName(layout), last ? last->pid : 0);
  if (members.live == 0) return false;
  const auto folder = FullFolder(layout, dir);
  if (!folder) return false;
  // The system names images by their resolved paths, which differ from the
  // install's own spelling where a link leads to the install folder.
  const Result<std::string> resolved = platform::ResolvedPath(*folder);
  bool unknown = members.live > static_cast<int64_t>(members.listed.size());
  for (const platform::GroupProcess& p : members.listed) {
    if (p.image.empty()) {
      unknown = true;
    } else if (Inside(*folder, p.image) || (resolved && Inside(*resolved, p.image))) {
      return true;
    }
  }
  return unknown && last && Inside(*folder, last->exe);
}

}  // namespace kvt
