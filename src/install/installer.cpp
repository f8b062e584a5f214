#include "install/installer.h"

#include "platform/fs.h"
#include "platform/path.h"
#include "release/write_atomic.h"

namespace kvt {

std::string Installer::state(std::initializer_list<std::string_view> names) const {
  std::string path = platform::JoinPath({Root, platform::FromSlash("launcher/state")});
  for (std::string_view n : names) path = platform::JoinPath({path, n});
  return path;
}

std::string Installer::abs(std::string_view rel) const {
  return platform::JoinPath({Root, platform::FromSlash(rel)});
}

std::optional<Current> Installer::ReadCurrent() const {
  const auto text = platform::ReadFile(state({"current.json"}));
  if (!text) return std::nullopt;
  return ParseCurrent(*text);
}

Status Installer::writeCurrent(const Current& cur) const {
  return WriteAtomic(state({"current.json"}), CurrentJSON(cur, 2));
}

}  // namespace kvt
