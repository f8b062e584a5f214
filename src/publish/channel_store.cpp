/*
 * Rewrites each path through ChannelPath and hands the call to the wrapped writer, so a channel's
 * results and failures are those of the base store. The free functions work out which channels
 * exist and where: ResolveChannel yields the prefix that a ChannelStore is built with, and an
 * empty one means the top level. They build prefixed paths themselves and read the top level's
 * state, so they expect the unwrapped store.
 */
#include "publish/channel_store.h"

#include <vector>

#include "base/format.h"
#include "publish/store_state.h"
#include "release/channel.h"

namespace kvt::publish {

std::string ChannelStore::Path(std::string_view rel) const { return ChannelPath(prefix_, rel); }

std::string ChannelStore::Name() const {
  if (prefix_.empty()) return base_.Name();
  return base_.Name() + " (" + prefix_ + ")";
}

Result<std::optional<int64_t>> ChannelStore::Exists(std::string_view rel) {
  return base_.Exists(Path(rel));
}

Result<std::string> ChannelStore::Read(std::string_view rel) { return base_.Read(Path(rel)); }

Result<std::vector<std::string>> ChannelStore::List(std::string_view prefix) {
  // A folder is a channel's when the files in it are ("rollout",
  // "patches/index"); ChannelPath decides by a file's path, so ask it about
  // one inside.
  std::string folder = ChannelPath(prefix_, std::string(prefix) + "/x");
  // Cuts the two characters of "/x" again: for a channel "beta", "patches/index" is asked as
  // "patches/index/x" and listed as "channels/beta/patches/index".
  folder.resize(folder.size() - 2);
  return base_.List(folder);
}

Status ChannelStore::Put(std::string_view rel, std::string_view data) {
  return base_.Put(Path(rel), data);
}

Status ChannelStore::Put(std::span<const LocalPut> files) {
  // The span's entries are const, so the paths are changed in a copy, which lives until the base's
  // Put returns.
  std::vector<LocalPut> mapped(files.begin(), files.end());
  for (LocalPut& f : mapped) f.rel = Path(f.rel);
  return base_.Put(mapped);
}

Status ChannelStore::PutLast(std::string_view rel, std::string_view data,
                             const std::optional<std::string>& old) {
  return base_.PutLast(Path(rel), data, old);
}

std::optional<std::string> ChannelStore::LocalPath(std::string_view rel) const {
  return base_.LocalPath(Path(rel));
}

Result<std::unique_ptr<StoreLock>> ChannelStore::Lock(const std::function<void()>& on_wait) {
  return base_.Lock(on_wait);
}

Result<int64_t> ChannelStore::RemoveLeftovers() { return base_.RemoveLeftovers(); }

Result<std::string> TopLevelChannel(StoreWriter& store) {
  TRY_ASSIGN(const StoreState st, LoadStore(store));
  if (!st.engine) return std::string(kDefaultChannel);
  return st.engine->channel;
}

Result<std::string> ResolveChannel(StoreWriter& store, std::string_view name, bool create) {
  if (!SafeChannelName(name)) {
    return Fail(Errorf("%q is not a channel name (letters, digits, '.', '-' and '_')", name));
  }
  const std::string prefix = ChannelPrefix(name);
  TRY_ASSIGN(const std::optional<int64_t> own, store.Exists(ChannelPath(prefix, "timestamp.kvtm")));
  // The channel's own timestamp wins, even when the top level carries the same label.
  if (own) return prefix;
  TRY_ASSIGN(const StoreState top, LoadStore(store));
  // Tested before create, so the first release of an empty store goes to the top level whatever
  // its channel name.
  if (!top.engine || top.engine->channel == name) return std::string();
  if (!create) return Fail(Errorf("the store has no channel %q", name));
  return prefix;
}

Result<std::vector<std::string>> StoreChannels(StoreWriter& store) {
  TRY_ASSIGN(std::vector<std::string> names, store.List("channels"));
  std::vector<std::string> out;
  for (std::string& name : names) {
    // Skips names that ResolveChannel would refuse, before a path is built from them.
    if (!SafeChannelName(name)) continue;
    TRY_ASSIGN(const std::optional<int64_t> ts,
               store.Exists(ChannelPath(ChannelPrefix(name), "timestamp.kvtm")));
    if (ts) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace kvt::publish
