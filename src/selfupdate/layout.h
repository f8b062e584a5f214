// Where a self-update lives: the bootstrapper's component in the signed
// engine metadata, and the files beside the running executable that carry a
// new bootstrapper from one run to the next (its record lives in the state
// folder: InstallLayout::SelfUpdateFile).
// Pure functions; safe from any thread.
#pragma once

#include <optional>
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

// A previous bootstrapper that still ran when the next swap needed its
// ".old" name: the executable's path, ".old-" and a tag of the caller's,
// kept until a later start can delete it.
inline constexpr std::string_view kRetiredInfix = ".old-";
inline std::string RetiredPath(std::string_view exe, std::string_view tag) {
  return std::string(exe) + std::string(kRetiredInfix) + std::string(tag);
}

// When path names one of the two files a swap sets aside (its file name is
// a base name followed by ".old" or ".new"), the path of the executable it
// was set aside from: path without that ending. A bootstrapper started from
// such a file belongs at that path.
inline std::optional<std::string> SetAsideFrom(std::string_view path) {
  for (const std::string_view end : {std::string_view(".old"), std::string_view(".new")}) {
    if (!path.ends_with(end)) continue;
    const std::string_view base = path.substr(0, path.size() - end.size());
    if (base.empty() || base.ends_with('/') || base.ends_with('\\')) return std::nullopt;
    return std::string(base);
  }
  return std::nullopt;
}

}  // namespace kvt
