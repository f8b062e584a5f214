/*
 * Settles which channel an install follows, then the store, anchor and mirrors that go with it,
 * out of flags, a recorded file and the configuration. No state is kept between calls: the name
 * ChooseChannel returns is the key that ChooseStore and ChooseMirrors look up in config.channels,
 * so it has to be known first. RecordChannel writes the file that a later ChooseChannel reads
 * back.
 */
#include "cli/channel_choice.h"

#include "base/format.h"
#include "base/trim_space.h"
#include "platform/fs.h"
#include "platform/write_atomic.h"
#include "release/channel.h"

namespace kvt::cli {

Result<ChannelChoice> ChooseChannel(std::string_view flag, const Config& config, const InstallLayout& layout) {
  ChannelChoice choice;
  if (!flag.empty()) {
    // A flag ends the search here, so the recorded file is not even read.
    choice = {std::string(flag), std::string(kChannelFromFlag)};
  } else if (const auto recorded = platform::ReadFile(layout.ChannelFile());
             recorded && !TrimSpace(*recorded).empty()) {
    // Trimmed, so a file holding "beta\n" gives "beta"; a blank or unreadable file falls through
    // to the configuration.
    choice = {std::string(TrimSpace(*recorded)), std::string(kChannelFromCommand)};
  } else if (!config.channel.empty()) {
    choice = {config.channel, std::string(kChannelFromConfig)};
  }
  // The name becomes a folder of the state and of the store: a name that
  // could leave either is refused before anything is read or written.
  if (!choice.name.empty() && !SafeChannelName(choice.name)) {
    return Fail(Errorf("invalid channel name %q (from %s)", choice.name, choice.from));
  }
  return choice;
}

Status RecordChannel(const InstallLayout& layout, std::string_view name) {
  return platform::WriteAtomic(layout.ChannelFile(), name);
}

std::string ChannelLine(const ChannelChoice& choice) {
  if (choice.name.empty()) return "channel: none (the store's top level)\n";
  return Sprintf("channel: %s (from %s)\n", choice.name, choice.from);
}

StoreChoice ChooseStore(std::string_view channel, std::string_view store_flag, std::string_view anchor_flag,
                        const Config& config, std::string_view default_store) {
  StoreChoice out{Pick(store_flag, config.store, default_store), Pick(anchor_flag, config.anchor, "")};
  if (channel.empty()) return out;
  const auto entry = config.channels.find(std::string(channel));
  if (entry == config.channels.end()) return out;
  // Store and anchor are replaced separately: an entry with just a store keeps the anchor picked
  // above.
  if (!entry->second.store.empty()) out.store = entry->second.store;
  if (!entry->second.anchor.empty()) out.anchor = entry->second.anchor;
  return out;
}

std::vector<std::string> ChooseMirrors(std::string_view channel,
                                       std::span<const std::string> mirror_flags,
                                       const Config& config) {
  const auto given = [](std::span<const std::string> texts) {
    std::vector<std::string> out;
    for (const std::string& t : texts) {
      if (!t.empty()) out.push_back(t);
    }
    return out;
  };
  if (!channel.empty()) {
    const auto entry = config.channels.find(std::string(channel));
    // Returns even when the entry lists no mirrors, so the -mirror values are not used for a
    // channel's own store.
    if (entry != config.channels.end() && !entry->second.store.empty())
      return given(entry->second.mirrors);
  }
  std::vector<std::string> flags = given(mirror_flags);
  // Filtered before the test for empty, so a lone empty -mirror counts as not given.
  return flags.empty() ? given(config.mirrors) : flags;
}

}  // namespace kvt::cli
