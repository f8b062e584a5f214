// Channels: one store may serve several release channels (stable, beta, ...)
// side by side. The store's own top level serves one channel, and each
// other channel C has the files that are its alone under "channels/C/":
// its timestamp, its rollout files and its patch indexes. Roots, the
// content-addressed snapshots and engine targets (meta/), objects and patch
// files are shared, so a release moves between channels without copying a
// byte of content. Every channel's engine targets carry its name (Engine::
// channel), which a client that follows a channel checks, so a channel's
// validly signed metadata never passes for another's.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kvt {

// A channel name follows the component-name rule (SafeName).
bool SafeChannelName(std::string_view name);

// "channels/<name>/": the folder of the files a channel that is not the
// store's top-level one keeps to itself.
std::string ChannelPrefix(std::string_view name);

// Whether the store file rel (relative to the store's base) belongs to a
// channel rather than to the whole store: "timestamp.kvtm", and anything
// under "rollout/" or "patches/index/".
bool IsChannelFile(std::string_view rel);

// rel as the store holds it for the channel whose files lie under prefix
// (empty for the top-level channel): prefix + rel for a channel file, rel
// unchanged otherwise.
std::string ChannelPath(std::string_view prefix, std::string_view rel);

}  // namespace kvt
