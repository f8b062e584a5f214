// The environment of processes: this process's own, and the one lookup rule
// for "NAME=VALUE" entries that every reader of an environment shares.
// Windows keeps the working folder of each drive in variables whose names
// start with "=" ("=C:=C:\dir"), so a name reaches to the first "=" after
// its first character; an entry without one is not a variable at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::platform {

// This process's environment, "NAME=VALUE" each, in the system's order.
std::vector<std::string> CurrentEnvironment();

// Whether two environment variable names name the same variable: compared
// exactly on POSIX, without regard to letter case on Windows.
bool SameEnvName(std::string_view a, std::string_view b);

// The name of a "NAME=VALUE" entry; nothing when entry is not one.
std::optional<std::string_view> EnvEntryName(std::string_view entry);

// Whether entry sets the variable name.
bool EnvEntryIs(std::string_view entry, std::string_view name);

// The value of the first entry of env that sets name (as the system's own
// lookup gives it); nothing when none does.
std::optional<std::string> FindEnv(const std::vector<std::string>& env, std::string_view name);

}  // namespace kvt::platform
