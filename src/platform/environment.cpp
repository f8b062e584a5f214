/*
 * Splits "NAME=VALUE" entries in one place, so matching a name and cutting out its value agree on
 * where the name ends.
 */
#include "platform/environment.h"

namespace kvt::platform {

std::optional<std::string_view> EnvEntryName(std::string_view entry) {
  // For "=C:=C:\dir" the search skips index 0 and stops at 3, giving "=C:"; an empty entry simply
  // finds nothing.
  const size_t eq = entry.find('=', 1);
  if (eq == std::string_view::npos) return std::nullopt;
  return entry.substr(0, eq);
}

bool EnvEntryIs(std::string_view entry, std::string_view name) {
  const auto entry_name = EnvEntryName(entry);
  return entry_name && SameEnvName(*entry_name, name);
}

std::optional<std::string> FindEnv(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    const auto entry_name = EnvEntryName(entry);
    if (entry_name && SameEnvName(*entry_name, name)) return entry.substr(entry_name->size() + 1);
  }
  return std::nullopt;
}

}  // namespace kvt::platform
