// The execute bit as std::filesystem reads it on either system, so a
// component folder marks the same files executable wherever it is
// published from the same disk.
#include <filesystem>
#include <system_error>

#include "platform/file_mode.h"
#include "platform/path.h"

namespace kvt::platform {

bool OwnerMayExecute(std::string_view path) {
  std::error_code ec;
  const auto st = std::filesystem::status(ToFsPath(path), ec);
  if (ec) return false;
  return (st.permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
}

}  // namespace kvt::platform
