/*
 * Decides whether an install takes a release whose engine targets list the rollout marker. Decide
 * fetches the rollout file, checks its signatures, release, version and expiry, saves it, and only
 * then compares the install's bucket with the share. A rollout that fails one of those checks
 * returns before the save, so it does not become the copy that later runs compare against. An
 * install outside the share gets the fallback engine targets, which pass checks of their own.
 */
#include "release/rollout_check.h"

#include "base/format.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/write_atomic.h"
#include "release/envelope.h"
#include "release/signatures.h"

namespace kvt {
namespace {

constexpr std::string_view kSavedRollout = "rollout.kvtm";

// A copy that is absent, unreadable or malformed gives nullopt, which Decide treats as no earlier
// rollout.
std::optional<Rollout> LoadSaved(const std::string& path) {
  const auto data = platform::ReadFile(path);
  if (!data) return std::nullopt;
  auto env = ParseSigned(*data, Role::kRollout);
  if (!env) return std::nullopt;
  auto r = ParseRollout(env->body);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

Result<RolloutDecision> RolloutCheck::Decide(const Context& ctx, const Trusted& trusted,
                                             std::string_view device_id) const {
  const Engine& engine = trusted.engine;
  RolloutDecision out;
  if (engine.FindComponent(kRolloutMarker) == nullptr) return out;
  out.governed = true;

  Updater reader;
  reader.store = store;
  reader.dir = dir;
  reader.now = now;
  const std::string rel = RolloutPath(engine.version);
  TRY_ASSIGN(Fetched file, store->Fetch(ctx, rel, kMaxRolloutFileSize));
  if (!file.found) {
    return Fail(Errorf("the store has no %s for engine targets v%d", rel, engine.version));
  }
  TRY_ASSIGN(const Signed env, ParseSigned(file.data, Role::kRollout));
  TRY(RequireThreshold(env, trusted.root, Role::kEngineTargets));
  TRY_ASSIGN(const Rollout rollout, ParseRollout(env.body));
  if (rollout.release != trusted.snapshot.targets) {
    return Fail(SecErr(Failure::kHashMismatch,
                       "rollout v%d is for another release than engine targets v%d",
                       rollout.version, engine.version));
  }
  const std::string saved_path = platform::JoinPath({dir, std::string(kSavedRollout)});
  // Versions are compared only within one release, so the rollout of a new release may start again
  // from a low version. An equal version passes, which lets the same file be read on every run.
  if (const auto saved = LoadSaved(saved_path);
      saved && saved->release == rollout.release && rollout.version < saved->version) {
    return Fail(RollbackErr("rollout", rollout.version, saved->version));
  }
  // The second named by expires already counts as expired.
  if (rollout.expires <= reader.NowSeconds()) {
    return Fail(SecErr(Failure::kExpired,
                       "rollout v%d expired at %s (freeze attack or stale mirror)",
                       rollout.version, PrintedExpiry(rollout.expires)));
  }
  // Skips the write when the saved bytes are the same. Saving comes before the share is applied,
  // so installs outside the share remember the version too.
  if (const auto same = platform::ReadFile(saved_path); !same || *same != file.data) {
    TRY(platform::WriteAtomic(saved_path, file.data));
  }

  out.share = rollout.share;
  out.rollout_version = rollout.version;
  // Strictly below: share 0 takes no install, and a full share takes every one, as buckets end at
  // 999,999.
  out.in_share = RolloutBucket(device_id, engine.channel, engine.version) < rollout.share;
  // Outside the share without a fallback, the caller sees in_share false and an empty fallback.
  if (out.in_share || !rollout.has_fallback()) return out;

  TRY_ASSIGN(std::string fallback_file,
             reader.FetchPinned(ctx, "rollout fallback", rollout.fallback));
  TRY_ASSIGN(const Signed fallback_env, ParseSigned(fallback_file, Role::kEngineTargets));
  TRY(RequireThreshold(fallback_env, trusted.root, Role::kEngineTargets));
  TRY_ASSIGN(Engine fallback, ParseEngine(fallback_env.body));
  if (fallback.version != rollout.fallback.version) {
    return Fail(SecErr(Failure::kHashMismatch, "rollout fallback version differs from its pin"));
  }
  // Keeps a rollout from moving an install to a release of another channel.
  if (fallback.channel != engine.channel) {
    return Fail(SecErr(Failure::kHashMismatch, "rollout fallback is for channel %q, not %q",
                       fallback.channel, engine.channel));
  }
  out.fallback = std::move(fallback);
  out.fallback_bytes = std::move(fallback_file);
  return out;
}

}  // namespace kvt
