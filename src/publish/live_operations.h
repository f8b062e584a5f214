// Live operations: what a studio does to releases already published,
// without their build folders: change the share of installs a release in a
// staged rollout goes to (raise it, halt it, renew its file), give a
// channel's release to another channel (promote), and publish an earlier
// release of a channel again as its next version (revert), so that clients
// move forward to the old files and never have to accept a lower version.
// Like the operations of publisher.h, each checks everything before it
// writes, holds the store's lock throughout, and signs with the keys given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "publish/publisher.h"
#include "publish/store_writer.h"
#include "release/engine.h"
#include "release/rollout.h"
#include "release/signer.h"

namespace kvt::publish {

struct RolloutOptions {
  std::string store;
  std::string channel;            // empty: the store's top level
  std::optional<uint32_t> share;  // the new share; absent: the same (a renewal)
  std::vector<SigningKey> keys;   // engine-targets keys, a threshold of them
  int64_t expires = 0;
  bool allow_expiry = false;  // beyond UsualLifetime(Role::kRollout)
  Target target;              // a stage is refused: see ChangeRollout
};

struct RolloutChanged {
  std::string channel;  // the channel's label
  Engine engine;        // the release the rollout governs
  Rollout before, after;
  Outcome outcome;
};

// The rollout file of the channel's current release again, with the next
// version, the share asked for and a new expiry; the release and fallback
// stay. Refused when the current release is not in a staged rollout. It is
// written straight into the store: a rollout file is one file signed by one
// role, which the engine-targets key holders sign at once.
Result<RolloutChanged> ChangeRollout(const RolloutOptions& opt);
Result<RolloutChanged> ChangeRollout(StoreWriter& store, const RolloutOptions& opt);

struct Republished {
  Engine source;        // the release published again
  Published published;  // the new release
};

// Promote: release.channel's next release is channel from's current release
// (or its release from_version), with the same components, files and build
// id (release.build_id, when given, replaces it) under release.channel's
// label. release.components, drop and allow_unchanged are not used.
struct PromoteOptions {
  PublishOptions release;
  std::string from;
  std::optional<uint32_t> from_version;
};
Result<Republished> Promote(const PromoteOptions& opt);
Result<Republished> Promote(StoreWriter& store, const PromoteOptions& opt);

// Revert: release.channel's next release is its own release `to`, with the
// same components, files and build id, and patches from the current release
// to it. Refused when `to` is not below the current version or the store
// has no such release of the channel.
struct RevertOptions {
  PublishOptions release;
  uint32_t to = 0;
};
Result<Republished> Revert(const RevertOptions& opt);
Result<Republished> Revert(StoreWriter& store, const RevertOptions& opt);

}  // namespace kvt::publish
