// Hold: a rollback that keeps its version. `rollback -hold` records the
// version it left in the state file "hold.json"; while no release newer than
// that one is signed for the channel, refreshes keep the version rolled back
// to instead of installing the release again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "install/install_layout.h"
#include "platform/file_system.h"

namespace kvt {

struct Hold {
  std::string channel;   // the channel of the version left; empty: no channel
  uint32_t version = 0;  // the version left: the hold lasts while nothing newer is signed
  std::string build_id;  // its build id, for people
};

// The record as compact JSON: "channel", "version", "buildId".
std::string HoldJSON(const Hold& hold);

// Decodes hold.json's text; nothing when it is not an object of the right
// member types or names no version.
std::optional<Hold> ParseHold(std::string_view text);

// The install's hold, or nothing when there is none (or it is unusable).
std::optional<Hold> ReadHold(platform::FileSystem& fs, const InstallLayout& layout);

// Replaces hold.json in one step.
Status WriteHold(platform::FileSystem& fs, const InstallLayout& layout, const Hold& hold);

// Ends the hold; a missing file is no error.
Status RemoveHold(platform::FileSystem& fs, const InstallLayout& layout);

}  // namespace kvt
