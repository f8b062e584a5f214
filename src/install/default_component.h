// The player component an install gets when none is configured: the one the
// command line's help names and the installer picks.
#pragma once

#include <string_view>

namespace kvt {

inline constexpr std::string_view kDefaultComponent = "player-windows-amd64";

}  // namespace kvt
