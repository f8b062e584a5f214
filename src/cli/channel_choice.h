// ChannelChoice: the release channel an install follows, and where that
// came from: the -channel flag, else the channel the channel command
// recorded (launcher/state/channel), else the configuration's "channel",
// else none, which reads the store's top level exactly as before channels.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/config.h"
#include "install/install_layout.h"

namespace kvt::cli {

// Where a chosen channel came from, as ChannelLine says it.
inline constexpr std::string_view kChannelFromFlag = "-channel";
inline constexpr std::string_view kChannelFromCommand = "the channel command";
inline constexpr std::string_view kChannelFromConfig = "the configuration";

struct ChannelChoice {
  std::string name;  // empty: none
  std::string from;  // one of the kChannelFrom texts; empty with no name
};

// The channel to follow. Fails with "invalid channel name %q (from %s)" when
// the chosen name is not a SafeChannelName.
Result<ChannelChoice> ChooseChannel(std::string_view flag, const Config& config, const InstallLayout& layout);

// Records name as the channel the install follows, in one step.
Status RecordChannel(const InstallLayout& layout, std::string_view name);

// "channel: NAME (from FROM)", or "channel: none (the store's top level)",
// with a newline.
std::string ChannelLine(const ChannelChoice& choice);

// The store text and the configured trust anchor (empty: none configured)
// for channel: the channel's own entry of "channels" where it gives them,
// else the flags, else the configuration, else the built-in store.
struct StoreChoice {
  std::string store;
  std::string anchor;
};
StoreChoice ChooseStore(std::string_view channel, std::string_view store_flag, std::string_view anchor_flag,
                        const Config& config, std::string_view default_store);

// The mirrors of the store ChooseStore picks for channel, empty texts left
// out: the channel's entry's "mirrors" when the entry names a store of its
// own (copies of the usual store are not copies of that one), else the
// -mirror values when any is given, else the configuration's "mirrors".
std::vector<std::string> ChooseMirrors(std::string_view channel,
                                       std::span<const std::string> mirror_flags,
                                       const Config& config);

}  // namespace kvt::cli
