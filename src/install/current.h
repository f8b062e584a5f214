// Current: the installed version as recorded in the state file
// "current.json", with the version installed before it (one level deep).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "install/install_layout.h"
#include "platform/file_system.h"

namespace kvt {

// The version installed before the current one.
struct PreviousVersion {
  uint32_t version = 0;
  std::string dir;
  std::string build_id;
  std::string entry;
  std::string channel;  // the release channel it came from; empty: the store's top level
};

struct Current {
  uint32_t version = 0;
  std::string build_id;                      // may be empty
  std::string dir;                          // "game/<version>", relative, forward slashes
  std::string entry;                        // the player executable inside dir
  std::string channel;                      // empty (left out of the JSON): no channel
  std::optional<PreviousVersion> previous;  // left out of the JSON when absent
  std::string installed_at;                  // UTC, RFC 3339, whole seconds, "Z"
};

// The record as JSON, members in field order, "previous" left out when
// absent and "channel" when empty. indent 0 is compact; current.json is written with 2.
std::string CurrentJSON(const Current& cur, int indent);

// Decodes current.json's text. Nothing when it is not a JSON object of the
// right member types, or when dir is empty or not a safe relative path;
// entry, previous and installed_at are not checked.
std::optional<Current> ParseCurrent(std::string_view text);

// The installed version of the install at layout, or nothing when
// current.json is missing or unusable in any way.
std::optional<Current> ReadCurrent(const InstallLayout& layout);

// Replaces current.json in one step; on failure the previous record stays.
Status WriteCurrent(platform::FileSystem& fs, const InstallLayout& layout, const Current& cur);

}  // namespace kvt
