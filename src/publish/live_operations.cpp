/*
 * Works on releases a store already holds: it signs a new rollout file for a channel's current
 * release, or publishes a stored release again under a new version. Promote and Revert differ in
 * where the source release and its target channel come from. Both then pass the source file
 * through RequireSignedRelease and hand the engine to PublishAgain, which builds, checks and
 * writes the new release. ChangeRollout takes a path of its own and replaces one file. In each
 * case the store is held first, then the state is loaded, then come the checks, and signing and
 * writing are last.
 */
#include "publish/live_operations.h"

#include <algorithm>

#include "base/format.h"
#include "crypto/sha256.h"
#include "publish/channel_store.h"
#include "publish/folder_store.h"
#include "publish/guard_rails.h"
#include "publish/operation_steps.h"
#include "publish/publish_progress.h"
#include "publish/store_state.h"
#include "release/content_address.h"
#include "release/envelope.h"
#include "release/root.h"
#include "release/signatures.h"

namespace kvt::publish {
namespace {

// Every object of engine is in the store with its signed size: the release
// is made of them and nothing is copied.
Status CheckObjectsThere(StoreWriter& store, const Engine& engine) {
  for (const Component& c : engine.components) {
    for (const EngineFile& f : c.files) {
      // An error from the store itself returns here, while an empty size means the object is
      // absent and is reported as missing below.
      TRY_ASSIGN(const std::optional<int64_t> size, store.Exists(ObjectPath(f.object_hash)));
      if (!size || *size != static_cast<int64_t>(f.object_size)) {
        return Fail(Errorf("object %s of %s file %q is %s in the store", ObjectPath(f.object_hash),
                           c.name, f.path, size ? "of the wrong size" : "missing"));
      }
    }
  }
  return {};
}

// Promote and revert sign again what they read from the store, so it must
// be a release the store's engine-targets keys once signed: anyone who can
// drop a file into meta/ (or change a channel's timestamp) must not get
// their own files signed for every client. The keys may have been rotated
// since, so any root of the chain may vouch.
Status RequireSignedRelease(StoreWriter& store, std::string_view label, const std::string& file) {
  // Both parses come before the signature search, as the refusal at the end names the version
  // taken from the body.
  TRY_ASSIGN(const Signed env, ParseSigned(file, Role::kEngineTargets));
  TRY_ASSIGN(const Engine engine, ParseEngine(env.body));
  // Walks root/1.kvtm, root/2.kvtm and so on until one cannot be read or parsed. The end of the
  // walk is a refusal, so a gap in the numbers can only make fewer roots vouch, not more.
  for (uint32_t n = 1;; ++n) {
    const auto root_file = store.Read(Sprintf("root/%d.kvtm", n));
    if (!root_file) break;
    const auto root_env = ParseSigned(*root_file, Role::kRoot);
    if (!root_env) break;
    const auto root = ParseRoot(root_env->body);
    if (!root) break;
    // A threshold missed under one root is no error: with keys rotated in root 2, a file signed by
    // the old keys passes at n = 1, and one signed by the new keys at n = 2.
    if (RequireThreshold(env, *root, Role::kEngineTargets)) return {};
  }
  return Fail(Errorf("engine targets v%d of channel %q (%s) are not signed by the engine-targets "
                     "keys of any root of the store; nothing signed",
                     engine.version, label, MetaPath(Sha256Sum(file))));
}

// Publishes source's components as the next release of the channel whose
// files store reaches (its state st, its label label), with the versions,
// expiries, keys and rollout asked.
Result<Republished> PublishAgain(StoreWriter& store, const StoreState& st, const HeldStore& held,
                                 std::string_view label, Engine source, const PublishOptions& asked,
                                 int64_t now) {
  // A copy, because an empty build id is filled in from the source below while the caller's
  // options stay const.
  PublishOptions opt = asked;
  if (opt.build_id.empty()) opt.build_id = source.build_id;
  Republished out;
  Published& pub = out.published;
  TRY(StartRelease(st, opt, label, now, pub));
  for (const Component& c : source.components) {
    // The marker belongs to the source's own staged rollout. A source with the marker and "player"
    // passes on "player" alone.
    if (c.name != kRolloutMarker) pub.engine.components.push_back(c);
  }
  TRY_ASSIGN(const std::vector<Engine> earlier, CheckRelease(store, st, opt, pub));
  // Has to follow the loop that fills pub.engine and precede WriteRelease, so that a missing
  // object stops the run before the release is written.
  TRY(CheckObjectsThere(store, pub.engine));
  out.source = std::move(source);
  // A dry run goes on to count the patches; it writes nothing.
  PublishProgress progress(opt.show_progress);
  TRY(WriteRelease(store, st, opt, earlier, held, &progress, pub));
  return out;
}

}  // namespace

Result<RolloutChanged> ChangeRollout(const RolloutOptions& opt) {
  FolderStore store(opt.store);
  return ChangeRollout(store, opt);
}

Result<RolloutChanged> ChangeRollout(StoreWriter& base, const RolloutOptions& opt) {
  // Comes before HoldStore, so a refused stage does not take hold of the store.
  if (!opt.target.stage.empty()) {
    return Fail(
        Error("a rollout file cannot be staged: sign it with a threshold of the "
              "engine-targets keys at once (-keys DIR or -targets-keys LIST)"));
  }
  const int64_t now = Now(opt.target);
  // Stays in scope to the end, so the rollout file read below and its replacement fall under the
  // same hold.
  TRY_ASSIGN(const HeldStore held, HoldStore(base, opt.target, true));
  TRY_ASSIGN(const OpenedChannel channel, OpenChannel(base, opt.channel, false));
  ChannelStore store(base, channel.prefix);
  TRY_ASSIGN(const StoreState st, LoadStore(store));
  // The engine gives the version and the marker; the snapshot gives the targets reference that the
  // rollout file must match.
  if (!st.engine || !st.snapshot) {
    return Fail(Errorf("channel %q has no release yet", channel.label));
  }
  TRY(CheckRootInForce(st.root, now));
  TRY(CheckKeys(st.root, Role::kEngineTargets, opt.keys, opt.target));
  const Engine& engine = *st.engine;
  if (!engine.FindComponent(kRolloutMarker)) {
    return Fail(Errorf("engine targets v%d are not in a staged rollout", engine.version));
  }
  // Named by the engine version, not the rollout's: rollout v1, v2 and v3 of engine targets v2 all
  // lie in turn at rollout/2.kvtm.
  const std::string rel = RolloutPath(engine.version);
  auto file = store.Read(rel);
  if (!file)
    return Fail(
        Wrap(Sprintf("the rollout file of engine targets v%d", engine.version), file.error()));
  TRY_ASSIGN(const Signed env, ParseSigned(*file, Role::kRollout));
  RolloutChanged out;
  out.channel = channel.label;
  out.engine = engine;
  TRY_ASSIGN(out.before, ParseRollout(env.body));
  // Compares the whole reference, version and hash, so a file about another release is not renewed
  // as if it governed this one.
  if (out.before.release != st.snapshot->targets) {
    return Fail(Errorf("%s names engine targets v%d %s, not the current release", rel,
                       out.before.release.version, Hex(out.before.release.hash)));
  }
  // Starting from the old rollout carries release and fallback over; only version, expiry and
  // share are set anew.
  out.after = out.before;
  TRY_ASSIGN(out.after.version, NextVersion("rollout", out.before.version));
  out.after.expires = opt.expires;
  // An absent share keeps the old one, whereas 0 is a real value that halts the rollout. Shares
  // are parts of 1000000, so 250000 is a quarter of installs.
  if (opt.share) out.after.share = *opt.share;
  if (out.after.share > kFullShare)
    return Fail(Errorf("rollout share %d is above 1000000", out.after.share));
  const std::string what = Sprintf("rollout v%d", out.after.version);
  // allow_expiry lifts only the usual-lifetime limit below; an expiry in the past is refused
  // either way.
  TRY(CheckNotPast(what, "-expires", opt.expires, now));
  if (!opt.allow_expiry) {
    TRY(CheckUsualLifetime(what, Role::kRollout, opt.expires, now, "-allow-expiry"));
  }
  TRY_ASSIGN(std::string body, out.after.Bytes());
  const int threshold = st.root.roles.at(Role::kEngineTargets).threshold;
  // The size is worked out from the body and the threshold number of signatures, before anything
  // is signed, so a dry run meets this limit too.
  TRY(CheckFileSize(Role::kRollout, SignedFileSize(static_cast<int64_t>(body.size()), threshold)));
  out.outcome.leftovers_removed = held.leftovers_removed;
  // A dry run has passed the checks above and returns the planned rollout, with no signed lines
  // and committed not set.
  if (opt.target.dry_run) return out;
  TRY_ASSIGN(const Signed signed_file, SignEnvelope(Role::kRollout, std::move(body), opt.keys));
  TRY_ASSIGN(const std::string bytes, signed_file.Bytes());
  for (const SigningKey& k : opt.keys) {
    out.outcome.signed_lines.push_back(Sprintf("signed %s (%s of installs) with key %s", what,
                                               ShareText(out.after.share), Hex(k.key_id)));
  }
  TRY(store.PutLast(rel, bytes, *file));
  out.outcome.committed = true;
  return out;
}

Result<Republished> Promote(const PromoteOptions& opt) {
  FolderStore store(opt.release.store);
  return Promote(store, opt);
}

Result<Republished> Promote(StoreWriter& base, const PromoteOptions& opt) {
  const int64_t now = Now(opt.release.target);
  const Target& target = opt.release.target;
  TRY_ASSIGN(const HeldStore held, HoldStore(base, target, target.stage.empty()));
  // A staged release's patches wait in the stage.
  TRY_ASSIGN(const std::unique_ptr<StagingStore> staging, StagingFor(base, target));
  TRY_ASSIGN(const OpenedChannel from, OpenChannel(base, opt.from, false));
  // The target may be a channel the store does not have yet (true); the source has to exist
  // (false).
  TRY_ASSIGN(const OpenedChannel to, OpenChannel(base, opt.release.channel, true));
  // Labels are compared, not the names given, since an empty name and the top level's own name can
  // mean the same channel.
  if (from.label == to.label) {
    return Fail(Errorf("-from and -to are the same channel %q", from.label));
  }
  Engine source;
  if (opt.from_version) {
    TRY_ASSIGN(StoredRelease found, FindRelease(base, from.label, *opt.from_version));
    TRY(RequireSignedRelease(base, from.label, found.file));
    source = std::move(found.engine);
  } else {
    ChannelStore from_store(base, from.prefix);
    TRY_ASSIGN(const StoreState from_st, LoadStore(from_store));
    if (!from_st.engine) return Fail(Errorf("channel %q has no release yet", from.label));
    // The loaded state holds the parsed engine but the signature check needs the file's bytes, so
    // they are read again by the hash in the snapshot.
    TRY_ASSIGN(const std::string file, base.Read(MetaPath(from_st.snapshot->targets.hash)));
    TRY(RequireSignedRelease(base, from.label, file));
    source = *from_st.engine;
  }
  // The source was read from base; the target's state is loaded, and the new release written,
  // through the stage when there is one.
  ChannelStore store(staging ? *staging : base, to.prefix);
  TRY_ASSIGN(const StoreState st, LoadStore(store));
  return PublishAgain(store, st, held, to.label, std::move(source), opt.release, now);
}

Result<Republished> Revert(const RevertOptions& opt) {
  FolderStore store(opt.release.store);
  return Revert(store, opt);
}

Result<Republished> Revert(StoreWriter& base, const RevertOptions& opt) {
  const int64_t now = Now(opt.release.target);
  const Target& target = opt.release.target;
  TRY_ASSIGN(const HeldStore held, HoldStore(base, target, target.stage.empty()));
  TRY_ASSIGN(const std::unique_ptr<StagingStore> staging, StagingFor(base, target));
  TRY_ASSIGN(const OpenedChannel channel, OpenChannel(base, opt.release.channel, false));
  ChannelStore store(staging ? *staging : base, channel.prefix);
  TRY_ASSIGN(const StoreState st, LoadStore(store));
  if (!st.engine) return Fail(Errorf("channel %q has no release yet", channel.label));
  // With v3 current, 3 and 4 are refused here and 1 or 2 go on. A `to` left at 0 also passes and
  // is left to FindRelease.
  if (opt.to >= st.engine->version) {
    return Fail(
        Errorf("-to %d: not an earlier release than the channel's current engine "
               "targets v%d",
               opt.to, st.engine->version));
  }
  TRY_ASSIGN(StoredRelease found, FindRelease(base, channel.label, opt.to));
  TRY(RequireSignedRelease(base, channel.label, found.file));
  // st is the channel as it stands now, so going back to v1 while v2 is current yields v3 with
  // v1's files.
  return PublishAgain(store, st, held, channel.label, std::move(found.engine), opt.release, now);
}

}  // namespace kvt::publish
