#include "launch/device_id.h"

#include <array>

#include "crypto/random.h"
#include "base/hex.h"
#include "base/trim_space.h"
#include "platform/fs.h"
#include "platform/write_atomic.h"

namespace kvt {
namespace {

constexpr size_t kMinSavedID = 16;
constexpr size_t kMaxSavedID = 128;

}  // namespace

Result<std::string> DeviceID(const InstallLayout& layout) {
  const std::string path = layout.DeviceIdFile();
  // An unreadable or unusable file is not an error: it is replaced.
  if (const auto text = platform::ReadFile(path)) {
    const std::string_view id = TrimSpace(*text);
    if (id.size() >= kMinSavedID && id.size() <= kMaxSavedID) return std::string(id);
  }
  std::array<uint8_t, 16> raw;
  RandomBytes(raw);
  std::string id = Hex(raw);
  TRY(platform::MakeDirs(layout.StateDir()));
  TRY(platform::WriteAtomic(path, id));
  return id;
}

}  // namespace kvt
