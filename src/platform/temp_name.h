// Temporary names for files that are written whole and then renamed into
// place. Each call gives a name no other call gives, in this process or in
// another one writing beside it, so two writers never share a half-written
// file. The name is short and fixed in length whatever the final name is,
// so a file whose own name is as long as the file system allows can still
// be written this way.
#pragma once

#include <string>
#include <string_view>

namespace kvt::platform {

// Every temporary name is ".kvt-", 16 hexadecimal digits and ".tmp": 25
// bytes.
inline constexpr std::string_view kTempNamePrefix = ".kvt-";
inline constexpr std::string_view kTempNameSuffix = ".tmp";

// A fresh temporary path in the folder of path. Safe from any thread.
std::string TempPathBeside(std::string_view path);

}  // namespace kvt::platform
