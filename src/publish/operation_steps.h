// Operation steps: the parts that the publisher's operations (publisher.h,
// live_operations.h) share: the clock, the key checks, holding the store,
// the channel an operation works on, and the steps of making a release that
// publishing a folder, promoting and reverting have in common. Used by those
// operations only; nothing else calls them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "publish/patches.h"
#include "publish/publisher.h"
#include "publish/staging_store.h"
#include "publish/store_state.h"

namespace kvt::publish {

class PublishProgress;

// target.now, or the system clock.
int64_t Now(const Target& target);

// Checks, before anything is written, that every key given may sign for
// role under root and, when the change goes straight into the store, that
// together they meet the role's threshold.
Status CheckKeys(const Root& root, Role role, const std::vector<SigningKey>& keys,
                 const Target& target);

// The store held for one change, with what killed publishers left behind
// cleared away.
struct HeldStore {
  std::unique_ptr<StoreLock> lock;
  int64_t leftovers_removed = 0;
};
// writes: whether the change writes into the store at all.
Result<HeldStore> HoldStore(StoreWriter& store, const Target& target, bool writes);

// Where a release's objects and patches go: for a staged release, a
// StagingStore over store that keeps them in the stage folder, once the
// folder is found to take a new stage and cleared of the temporary files a
// killed staged publish left there; null when they go into the store
// itself (or, on a dry run, nowhere).
Result<std::unique_ptr<StagingStore>> StagingFor(StoreWriter& store, const Target& target);

// Signs the staged change with keys, then writes it into the stage folder
// or, when every threshold is met, into the store; a dry run stops before.
Result<Outcome> Finish(StoreWriter& store, Staged s, const std::vector<SigningKey>& keys,
                       const Target& target, const HeldStore& held);

// The channel an operation works on: its label and where its files lie
// (ChannelPrefix, or "" for the store's top level).
struct OpenedChannel {
  std::string label;
  std::string prefix;
};
// name empty: the top level, with its current label. Else ResolveChannel.
Result<OpenedChannel> OpenChannel(StoreWriter& store, std::string_view name, bool create);

// The first steps of a new release of channel label, before its components
// are known: out.engine's version, expiry, build id and channel, the
// snapshot's and timestamp's versions, every check of versions, expiries
// and keys.
Status StartRelease(const StoreState& st, const PublishOptions& opt, std::string_view label,
                    int64_t now, Published& out);

// The checks of out.engine with its components in place (their objects may
// still be missing: only the entries count), after which the release may be
// written: the rollout marker added when opt.rollout asks for one, the
// content rules, the size clients accept. Returns the earlier releases of
// the channel to make patches from.
Result<std::vector<Engine>> CheckRelease(StoreWriter& store, const StoreState& st,
                                         const PublishOptions& opt, Published& out);

// Writes out.engine, whose objects are all in the store: its patches from
// earlier, then the signed metadata (and rollout file), by Finish. On a
// dry run the patches are made and counted into no file (dry.sources: the
// content of files whose objects were not written), and nothing is signed.
Status WriteRelease(StoreWriter& store, const StoreState& st, const PublishOptions& opt,
                    const std::vector<Engine>& earlier, const HeldStore& held,
                    PublishProgress* progress, Published& out, PatchDryRun dry = {});

}  // namespace kvt::publish
