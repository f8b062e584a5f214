// InstallablePaths: whether the files of one component can lie side by side
// in an install folder. Each path may pass SafeRelPath on its own and the
// set still be impossible to install: a file whose name is also a folder of
// another file ("a" and "a/b", compared ignoring letter case as Windows
// does), a name longer than the common file systems hold, or a name that
// Windows takes for a device beyond those SafeRelPath knows ("aux .txt",
// "CONIN$", "COM¹"; see DeviceName), which would fail every install
// there. The publisher refuses such a release before it is signed, and the
// bootstrapper when it reads the engine metadata, before anything is
// downloaded. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "release/folded_paths.h"

namespace kvt {

// The longest name the common file systems hold (bytes of UTF-8 here, which
// never counts fewer than the UTF-16 units Windows limits). The installer's
// temporary files have short names of their own, so a file may use all of
// it.
inline constexpr size_t kMaxNameBytes = 255;

// Why Windows cannot hold path (forward slashes) as a file: one of its
// names is a device (DeviceName). None when it can.
std::optional<std::string> DeviceInPath(std::string_view path);

// The first reason, in path order, why paths (forward slashes, each already
// accepted by SafeRelPath) cannot be installed together, or none.
std::optional<std::string> UninstallablePaths(std::span<const std::string> paths);

// The same, for a caller that has already folded the paths: folded[i] is
// paths[i] folded.
std::optional<std::string> UninstallablePaths(std::span<const std::string_view> paths,
                                              const FoldedPaths& folded);

}  // namespace kvt
