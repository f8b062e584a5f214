// Where a self-update lives: the bootstrapper's component in the signed
// engine metadata, and the files beside the running executable and in the
// state folder that carry a new bootstrapper from one run to the next.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kvt {

// The component of the signed engine metadata whose entry is the
// bootstrapper's own executable.
inline constexpr std::string_view kBootstrapComponent = "bootstrap-windows-amd64";

// The record of a staged bootstrapper, in the state folder.
inline constexpr std::string_view kSelfUpdateFile = "selfupdate.json";

// The staged bootstrapper: the executable's path with ".new" appended.
inline std::string stagedPath(std::string_view exe) { return std::string(exe) + ".new"; }

// The previous bootstrapper after a swap: the executable's path with ".old"
// appended.
inline std::string oldPath(std::string_view exe) { return std::string(exe) + ".old"; }

}  // namespace kvt
