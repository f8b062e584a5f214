// RolloutCheck: whether this install takes a release that is given to a
// share of installs first (rollout.h), decided after a successful trust
// refresh. The rollout file is held to the same standard as the rest of the
// signed metadata: signed by a threshold of the engine-targets keys of the
// root the refresh ended at, naming exactly the release the snapshot pins,
// not older than the copy saved last time for the same release, not
// expired. So a store or mirror can neither push an install ahead of its
// share (the release says it is governed, and only a signed file can say
// by how much) nor hold it back longer than the rollout file's lifetime.
// Runs on the calling thread; the saved copy is replaced whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time_format.h"
#include "release/engine.h"
#include "release/fetcher.h"
#include "release/rollout.h"
#include "release/updater.h"

namespace kvt {

struct RolloutDecision {
  bool governed = false;          // the release lists the kRolloutMarker component
  uint32_t share = kFullShare;    // parts per million; kFullShare when not governed
  bool in_share = true;           // true when not governed
  uint32_t rollout_version = 0;   // of the rollout file, when governed
  // When outside the share and the rollout names one: the release installs
  // outside the share keep, verified (signed by the engine-targets keys,
  // the version and channel of its pin). Its own expiry is not tested: the
  // rollout, which is current, vouches for it.
  std::optional<Engine> fallback;
  std::string fallback_bytes;  // its file, exactly as fetched
};

struct RolloutCheck {
  Fetcher* store = nullptr;
  std::string dir;                  // the refresh's state folder; keeps "rollout.kvtm"
  std::function<SystemTime()> now;  // empty: the system clock

  // The decision for the install with device_id over trusted. Errors:
  //   plain        "the store has no rollout/%d.kvtm for engine targets v%d"
  //   BadFormat, BadSignature of the rollout file (role 6, engine-targets keys)
  //   HashMismatch "rollout v%d is for another release than engine targets v%d"
  //   Rollback     RollbackErr for "rollout"
  //   Expired      "rollout v%d expired at %s (freeze attack or stale mirror)"
  //   for the fallback: FetchPinned's failures for "rollout fallback", its
  //   BadFormat and BadSignature, and HashMismatch "rollout fallback version
  //   differs from its pin" or "rollout fallback is for channel %q, not %q"
  //   the store's and the file system's own errors.
  Result<RolloutDecision> Decide(const Context& ctx, const Trusted& trusted,
                                 std::string_view device_id) const;
};

}  // namespace kvt
