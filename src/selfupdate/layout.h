// Where a self-update lives: the bootstrapper's component in the signed
// engine metadata, and the files beside the running executable that carry a
// new bootstrapper from one run to the next (its record lives in the state
// folder: InstallLayout::SelfUpdateFile).
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kvt {

// The component of the signed engine metadata whose entry is the
// bootstrapper's own executable.
inline constexpr std::string_view kBootstrapComponent = "bootstrap-windows-amd64";

// The staged bootstrapper: the executable's path with ".new" appended.
inline std::string StagedPath(std::string_view exe) { return std::string(exe) + ".new"; }

// The previous bootstrapper after a swap: the executable's path with ".old"
// appended.
inline std::string OldPath(std::string_view exe) { return std::string(exe) + ".old"; }

}  // namespace kvt
