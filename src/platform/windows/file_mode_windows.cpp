// Windows: there are no group and other permission bits to be too open;
// access follows the file's access list, inherited from its folder, so the
// answer is always "only the owner", as the header promises. The file must
// still exist, so a missing key reads the same on both systems.
#include "platform/file_mode.h"
#include "platform/windows/win32.h"

namespace kvt::platform {

Result<std::optional<uint32_t>> OpenToOtherUsers(std::string_view path) {
  if (::GetFileAttributesW(win::SysPath(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Fail(win::WinError("stat", path, ::GetLastError()));
  }
  return std::nullopt;
}

}  // namespace kvt::platform
