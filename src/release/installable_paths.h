// InstallablePaths: whether the files of one component can lie side by side
// in an install folder. Each path may pass SafeRelPath on its own and the
// set still be impossible to install: a file whose name is also a folder of
// another file ("a" and "a/b", compared ignoring letter case as Windows
// does), or a file name too long to take the installer's temporary suffixes
// within the 255-unit name limit of the common file systems. The publisher
// refuses such a release before it is signed. Pure; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kvt {

// The longest suffix the installer adds to a file name while it writes the
// file: a repaired file goes through "<name>.kvt-new.kvt-tmp".
inline constexpr size_t kInstallTempSuffixBytes = 16;
// The longest name the common file systems hold (bytes of UTF-8 here, which
// never counts fewer than the UTF-16 units Windows limits).
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxFileNameBytes = kMaxNameBytes - kInstallTempSuffixBytes;

// The first reason, in path order, why paths (forward slashes, each already
// accepted by SafeRelPath) cannot be installed together, or none.
std::optional<std::string> UninstallablePaths(std::span<const std::string> paths);

}  // namespace kvt
