#include "install/running.h"

#include <cstdint>
#include <string>

#include "base/lower_case.h"
#include "install/launch_record.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"

namespace kvt {

// Two signs, cheapest first: the entry cannot be opened for writing because
// a process runs it; or the last launch record names a live process whose
// image lies inside the folder.
bool PlayerRunning(const InstallLayout& layout, std::string_view dir, std::string_view exe) {
  if (!exe.empty()) {
    const std::string entry = layout.Path(std::string(dir) + "/" + std::string(exe));
    if (platform::FileLocked(entry)) return true;
  }
  const std::optional<LastLaunch> last = ReadLastLaunch(layout);
  if (!last) return false;

  const auto folder = platform::AbsPath(layout.Path(dir));
  const auto image = platform::AbsPath(last->exe);
  if (!folder || !image) return false;
  // The separator after the folder matters: game/7 does not hold game/70/x.
  const std::string prefix = LowerCase(*folder) + platform::Separator();
  if (!LowerCase(*image).starts_with(prefix)) return false;
  return platform::ProcessAlive(static_cast<uint32_t>(last->pid), *image);
}

}  // namespace kvt
