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
      (void)ReadField(*doc, "mirrors", cfg.mirrors);
      (void)ReadField(*doc, "anchor", cfg.anchor);
      (void)ReadField(*doc, "authUrl", cfg.auth_url);
      (void)ReadField(*doc, "authAccount", cfg.auth_account);
      (void)ReadField(*doc, "channel", cfg.channel);
      (void)ReadField(*doc, "holdRollback", cfg.hold_rollback);
      (void)ReadField(*doc, "offlineOk", cfg.offline_ok);
      // A cap may be written as bytes per second or as text with a suffix.
      if (const JsonValue* rate = FindMember(*doc, "limitRate"); rate && rate->is_string()) {
        cfg.limit_rate = rate->get<std::string>();
      } else if (rate && rate->is_number()) {
        cfg.limit_rate = rate->dump();
      }
      if (const JsonValue* channels = FindMember(*doc, "channels"); channels && channels->is_object()) {
        for (const auto& [name, entry] : channels->items()) {
          if (!entry.is_object()) continue;
          ChannelConfig& c = cfg.channels[name];
          (void)ReadField(entry, "store", c.store);
          (void)ReadField(entry, "mirrors", c.mirrors);
          (void)ReadField(entry, "anchor", c.anchor);
        }
      }
    }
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
