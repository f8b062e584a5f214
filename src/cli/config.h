// The optional configuration files of an install folder: config/launcher.json,
// else bootstrap.json. Flags win over them; they win over built-in defaults.
#pragma once

#include <string>
#include <string_view>

namespace kvt::cli {

struct Config {
  std::string store;
  std::string anchor;
  std::string auth_url;
  std::string auth_account;
};

// Decodes the first of the two files that can be read; the search stops there
// even when it does not decode. Fields that fail to decode stay empty; with
// neither file every field is empty. Never fails.
Config ReadConfig(std::string_view root);

// The precedence rule: the flag's value when given (not empty), else the
// configuration's, else the default.
std::string Pick(std::string_view flag, std::string_view config, std::string_view fallback);

}  // namespace kvt::cli
