// ChannelStore: one release channel of a store, seen as a store of its own.
// A channel other than the store's top-level one keeps its timestamp,
// rollout files and patch indexes under "channels/<name>/" (release/
// channel.h) and shares everything else, so every publishing operation
// (publish, timestamp renewal, stage commit, the rollout commands) works on
// a channel unchanged when its store is wrapped in one of these. The store's
// one lock covers all of its channels: Lock and RemoveLeftovers pass
// through.
#pragma once

#include <string>
#include <string_view>

#include "publish/store_writer.h"

namespace kvt::publish {

class ChannelStore final : public StoreWriter {
 public:
  // base must outlive this. prefix: ChannelPrefix(name), or empty for the
  // top-level channel (then every path is unchanged).
  ChannelStore(StoreWriter& base, std::string prefix) : base_(base), prefix_(std::move(prefix)) {}

  const std::string& prefix() const { return prefix_; }

  std::string Name() const override;
  Result<std::optional<int64_t>> Exists(std::string_view rel) override;
  Result<std::string> Read(std::string_view rel) override;
  Result<std::vector<std::string>> List(std::string_view prefix) override;
  Status Put(std::string_view rel, std::string_view data) override;
  Status Put(std::span<const LocalPut> files) override;
  Status PutLast(std::string_view rel, std::string_view data,
                 const std::optional<std::string>& old) override;
  std::optional<std::string> LocalPath(std::string_view rel) const override;
  Result<std::unique_ptr<StoreLock>> Lock(const std::function<void()>& on_wait) override;
  Result<int64_t> RemoveLeftovers() override;

 private:
  std::string Path(std::string_view rel) const;

  StoreWriter& base_;
  std::string prefix_;
};

// Where channel name's files lie in store: its own folder's prefix when it
// has a timestamp there; the top level ("") when the top level has no
// release yet or its current engine targets carry the label name; else, with
// create, the prefix of a channel that its first release will make. Without
// create that last case fails: the store has no channel "name". Refuses a
// name that is not a safe channel name.
Result<std::string> ResolveChannel(StoreWriter& store, std::string_view name, bool create);

// The label the top level's current engine targets carry, or "stable" when
// it has no release yet.
Result<std::string> TopLevelChannel(StoreWriter& store);

// The channels the store keeps under "channels/" (those with a timestamp),
// in the order List gives them.
Result<std::vector<std::string>> StoreChannels(StoreWriter& store);

// The label of a channel when none is named: the top level's current one
// or, for a first release, this.
inline constexpr std::string_view kDefaultChannel = "stable";

}  // namespace kvt::publish
