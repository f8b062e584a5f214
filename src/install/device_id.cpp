#include "install/device_id.h"

#include <array>
#include <optional>

#include "base/hex.h"
#include "base/trim_space.h"
#include "crypto/random.h"
#include "platform/fs.h"
#include "platform/temp_name.h"
#include "platform/write_atomic.h"

namespace kvt {
namespace {

constexpr size_t kMinSavedID = 16;
constexpr size_t kMaxSavedID = 128;

// The id the file holds, when it holds a usable one.
std::optional<std::string> SavedID(const std::string& path) {
  const auto text = platform::ReadFile(path);
  if (!text) return std::nullopt;
  const std::string_view id = TrimSpace(*text);
  if (id.size() < kMinSavedID || id.size() > kMaxSavedID) return std::nullopt;
  return std::string(id);
}

}  // namespace

Result<std::string> DeviceID(const InstallLayout& layout) {
  const std::string path = layout.DeviceIdFile();
  if (auto saved = SavedID(path)) return *saved;

  std::array<uint8_t, 16> raw;
  RandomBytes(raw);
  const std::string id = Hex(raw);
  TRY(platform::MakeDirs(layout.StateDir()));
  // Launches started together must all hand the player one id. A hard link
  // makes the name only where none exists, so the first launch's id is the
  // one kept and every other launch reads it.
  const std::string tmp = platform::TempPathBeside(path);
  if (const Status written = platform::WriteFileDurably(tmp, id, 0644); !written) {
    (void)platform::RemoveFile(tmp);
    return Fail(written.error());
  }
  const Status linked = platform::HardLink(tmp, path);
  (void)platform::RemoveFile(tmp);
  if (linked) {
    (void)platform::SyncDir(layout.StateDir());
    return id;
  }
  if (auto saved = SavedID(path)) return *saved;

  // An unusable file stands there, or the file system has no hard links:
  // replaced whole. Two launches meeting here at the same moment may still
  // each keep their own id; what the file then holds is the last one.
  TRY(platform::WriteAtomic(path, id));
  if (auto saved = SavedID(path)) return *saved;
  return id;
}

}  // namespace kvt
