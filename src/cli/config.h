// The optional configuration files of an install folder: config/launcher.json,
// else bootstrap.json. Flags win over them; they win over built-in defaults.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::cli {

// Where one release channel's store is, when not at the usual one.
struct ChannelConfig {
  std::string store;                 // empty: the usual store
  std::string anchor;                // empty: the usual trust anchor
  std::vector<std::string> mirrors;  // copies of the entry's own store
  bool operator==(const ChannelConfig&) const = default;
};

struct Config {
  std::string store;
  std::vector<std::string> mirrors;  // "mirrors": copies of store, in order
  std::string anchor;
  std::string auth_url;
  std::string auth_account;
  std::string channel;                            // the channel to follow; empty: none
  std::map<std::string, ChannelConfig> channels;  // "channels": by channel name
  bool hold_rollback = false;                     // "holdRollback": rollback holds as with -hold
  bool offline_ok = false;                        // "offlineOk": as -offline-ok
  std::string limit_rate;                         // "limitRate": text, or a number's JSON text
};

// Decodes the first of the two files that can be read; the search stops there
// even when it does not decode. Fields that fail to decode stay empty; with
// neither file every field is empty. A "channels" member that is not an
// object, and any entry of it that is not one, is left out; so is a
// "mirrors" member that is not an array of texts. Never fails.
Config ReadConfig(std::string_view root);

// The precedence rule: the flag's value when given (not empty), else the
// configuration's, else the default.
std::string Pick(std::string_view flag, std::string_view config, std::string_view fallback);

}  // namespace kvt::cli
