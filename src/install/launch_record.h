// LaunchRecord: what one attempt to start the player did. Written as one
// compact JSON object to the launcher log (every attempt) and to the state
// file "launch.json" (the last successful start), which running-player
// detection reads back for "pid" and "exe". Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time_format.h"
#include "install/install_layout.h"

namespace kvt {

struct LaunchRecord {
  std::string time;               // local time, LocalRFC3339
  uint32_t version = 0;           // the installed version
  std::string build_id;            // the installed build id
  std::string exe;                // full path of the started executable
  std::vector<std::string> args;  // the player's arguments, the executable not included
  int64_t pid = 0;                // 0 when the start failed
  std::string token_sh_a256;        // first 8 hex digits of SHA-256 of the token's text
  std::string token_source;        // "mirovex" or "placeholder"
  std::string error;              // the start failure; left out when empty
};

// The record as compact JSON, keys "time", "version", "buildId", "exe",
// "args", "pid", "tokenSha256Prefix", "tokenSource" and "error" (only when
// not empty), in that order; no line end.
std::string LaunchRecordJSON(const LaunchRecord& r);

// Keeps json, a record of a player that did start, as launch.json.
Status WriteLaunchRecord(const InstallLayout& layout, std::string_view json);

// What running-player detection needs of launch.json: the process id and
// executable of the last player started. Nothing when the file is missing,
// unreadable or lacks either member, or names process 0.
struct LastLaunch {
  int64_t pid = 0;
  std::string exe;
};
std::optional<LastLaunch> ReadLastLaunch(const InstallLayout& layout);

// t in local time: RFC 3339 with up to nine fractional digits (trailing
// zeros dropped, and the point with them when nothing is left) and the zone
// offset in force at t as +hh:mm or -hh:mm, "Z" when it is zero.
std::string LocalRFC3339(SystemTime t);

}  // namespace kvt
