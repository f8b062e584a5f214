/*
 * Composes store paths as plain strings, with ChannelPath adding the prefix only when
 * IsChannelFile claims the file for the channel.
 */
#include "release/channel.h"

#include "release/safe_path.h"

namespace kvt {

bool SafeChannelName(std::string_view name) { return SafeName(name); }

std::string ChannelPrefix(std::string_view name) {
  std::string out = "channels/";
  out += name;
  out += '/';
  return out;
}

bool IsChannelFile(std::string_view rel) {
  return rel == "timestamp.kvtm" || rel.starts_with("rollout/") || rel.starts_with("patches/index/");
}

std::string ChannelPath(std::string_view prefix, std::string_view rel) {
  std::string out;
  // With prefix "channels/beta/", "rollout/x" becomes "channels/beta/rollout/x", while "objects/x"
  // stays shared.
  if (IsChannelFile(rel)) out = prefix;
  out += rel;
  return out;
}

}  // namespace kvt
