/*
 * Reads an install folder's settings, with failures reduced to empty fields, and ranks them
 * between flags and defaults.
 */
#include "cli/config.h"

#include "base/json_read.h"
#include "platform/fs.h"
#include "install/install_layout.h"

namespace kvt::cli {

Config ReadConfig(std::string_view root) {
  Config cfg;
  for (const std::string& path : InstallLayout(std::string(root)).ConfigFiles()) {
    const auto text = platform::ReadFile(path);
    if (!text) continue;
    const auto doc = ParseJson(*text);
    if (doc && doc->is_object()) {
      (void)ReadField(*doc, "store", cfg.store);
      (void)ReadField(*doc, "anchor", cfg.anchor);
      (void)ReadField(*doc, "authUrl", cfg.auth_url);
      (void)ReadField(*doc, "authAccount", cfg.auth_account);
    }
    // Also reached when the text is not a JSON object, so settings from two files never mix.
    break;
  }
  return cfg;
}

std::string Pick(std::string_view flag, std::string_view config, std::string_view fallback) {
  // Empty means not given, so an empty flag cannot clear a configured value.
  if (!flag.empty()) return std::string(flag);
  if (!config.empty()) return std::string(config);
  return std::string(fallback);
}

}  // namespace kvt::cli
