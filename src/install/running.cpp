#include <cstdint>
#include <string>

#include "base/json_read.h"
#include "install/installer.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "release/lower_case.h"

namespace kvt {

// Two signs, cheapest first: the entry cannot be opened for writing because
// a process runs it; or the last launch record names a live process whose
// image lies inside the folder.
bool Installer::Running(std::string_view dir, std::string_view exe) const {
  if (isRunning) return isRunning(std::string(dir));
  if (!exe.empty()) {
    const std::string entry = abs(std::string(dir) + "/" + std::string(exe));
    if (platform::FileLocked(entry)) return true;
  }
  const auto text = platform::ReadFile(state({"launch.json"}));
  if (!text) return false;
  const auto doc = ParseJson(*text);
  if (!doc || !doc->is_object()) return false;
  int64_t pid = 0;
  std::string recorded_exe;
  if (!ReadField(*doc, "pid", pid) || !ReadField(*doc, "exe", recorded_exe) || pid == 0) return false;

  const auto folder = platform::AbsPath(abs(dir));
  const auto image = platform::AbsPath(recorded_exe);
  if (!folder || !image) return false;
  // The separator after the folder matters: game/7 does not hold game/70/x.
  const std::string prefix = LowerCase(*folder) + platform::Separator();
  if (!LowerCase(*image).starts_with(prefix)) return false;
  return platform::ProcessAlive(static_cast<uint32_t>(pid), *image);
}

}  // namespace kvt
