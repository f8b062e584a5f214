#include "publish/publisher.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <set>

#include "base/duration.h"
#include "base/format.h"
#include "base/hex.h"
#include "crypto/random.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "publish/channel_store.h"
#include "publish/folder_store.h"
#include "publish/guard_rails.h"
#include "publish/operation_steps.h"
#include "publish/publish_progress.h"
#include "publish/staging_store.h"
#include "publish/store_state.h"
#include "release/content_address.h"
#include "release/envelope.h"
#include "release/key_id.h"
#include "release/rollout.h"

namespace kvt::publish {
namespace {

// Distinct keys of keys that root lets sign for role.
int CountUsable(const Root& root, Role role, const std::vector<SigningKey>& keys) {
  const auto it = root.roles.find(role);
  if (it == root.roles.end()) return 0;
  std::set<Bytes32> ids;
  for (const SigningKey& k : keys) {
    if (it->second.Authorizes(k.key_id) && root.FindKey(k.key_id)) ids.insert(k.key_id);
  }
  return static_cast<int>(ids.size());
}

Error TooFewSigners(const Root& root, Role role, int usable) {
  return Errorf("root v%d requires %d valid %s signatures, but %d usable %s keys were given; "
                "with keys held apart, stage the change (-stage DIR) and add the others with "
                "kvtstore sign",
                root.version, root.roles.at(role).threshold, RoleString(role), usable,
                RoleString(role));
}

// A root that clients can use: all four roles, each threshold reachable.
Status CheckRoot(const Root& root) {
  for (const Role role : kStoreRoles) {
    const auto it = root.roles.find(role);
    if (it == root.roles.end() || it->second.key_ids.empty()) {
      return Fail(Errorf("root v%d gives the %s role no keys", root.version, RoleString(role)));
    }
    const std::set<Bytes32> ids(it->second.key_ids.begin(), it->second.key_ids.end());
    if (it->second.threshold < 1 || it->second.threshold > ids.size()) {
      return Fail(Errorf("root v%d: %s threshold %d needs 1 to %d, the number of its keys",
                         root.version, RoleString(role), it->second.threshold, ids.size()));
    }
  }
  return {};
}

// Sets role's key set in root, adding public keys it does not list yet.
void Grant(Root& root, Role role, const KeySet& set) {
  RoleKeys keys;
  keys.threshold = set.threshold;
  for (const Bytes32& pub : set.public_keys) {
    const Bytes32 id = KeyID(pub);
    if (!keys.Authorizes(id)) keys.key_ids.push_back(id);
    if (std::find(root.keys.begin(), root.keys.end(), pub) == root.keys.end())
      root.keys.push_back(pub);
  }
  root.roles[role] = std::move(keys);
}

// Drops public keys that no role refers to any more.
void DropUnusedKeys(Root& root) {
  std::erase_if(root.keys, [&](const Bytes32& pub) {
    const Bytes32 id = KeyID(pub);
    return std::none_of(root.roles.begin(), root.roles.end(),
                        [&](const auto& entry) { return entry.second.Authorizes(id); });
  });
}


}  // namespace

Result<int64_t> ParseExpiry(std::string_view text, int64_t now) {
  if (text.starts_with("@")) {
    int64_t at = 0;
    const auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), at);
    if (ec != std::errc() || end != text.data() + text.size() || text.size() == 1) {
      return Fail(Errorf(
          "expiry %q: want a duration such as 30d or 720h, or @ and seconds since 1970", text));
    }
    return at;
  }
  auto d = ParseDuration(text, DurationUnits::kWithDays);
  if (!d) return Fail(Wrap(Sprintf("expiry %q", text), d.error()));
  return now + std::chrono::floor<std::chrono::seconds>(*d).count();
}


int64_t Now(const Target& target) {
  if (target.now != 0) return target.now;
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A change written into a stage may start with fewer signatures, and a dry
// run without keys checks everything but them.
Status CheckKeys(const Root& root, Role role, const std::vector<SigningKey>& keys,
                 const Target& target) {
  const bool need_threshold = target.stage.empty() && !(target.dry_run && keys.empty());
  const auto it = root.roles.find(role);
  if (it == root.roles.end()) {
    if (!need_threshold && keys.empty()) return {};
    return Fail(Errorf("root v%d has no %s role", root.version, RoleString(role)));
  }
  for (const SigningKey& k : keys) {
    if (!it->second.Authorizes(k.key_id) || !root.FindKey(k.key_id)) {
      return Fail(Errorf("key %s is not among the %s keys of root v%d", Hex(k.key_id),
                         RoleString(role), root.version));
    }
  }
  const int usable = CountUsable(root, role, keys);
  if (need_threshold && usable < it->second.threshold) {
    return Fail(TooFewSigners(root, role, usable));
  }
  return {};
}

Result<HeldStore> HoldStore(StoreWriter& store, const Target& target, bool writes) {
  HeldStore held;
  if (!writes || target.dry_run) return held;
  TRY_ASSIGN(held.lock, store.Lock(target.on_lock_wait));
  TRY_ASSIGN(held.leftovers_removed, store.RemoveLeftovers());
  return held;
}

Result<std::unique_ptr<StagingStore>> StagingFor(StoreWriter& store, const Target& target) {
  if (target.stage.empty() || target.dry_run) return std::unique_ptr<StagingStore>();
  // Refused before the first object goes in, rather than by WriteStage
  // once all of them are there.
  TRY(CheckNewStage(target.stage));
  auto staging = std::make_unique<StagingStore>(store, target.stage);
  // What a staged publish killed part-way left: its finished objects are
  // whole and are used again; its temporary files are not.
  TRY(staging->RemoveLeftovers());
  return staging;
}

// The versions and expiries came from the command line a moment ago, not
// from a stage folder, so they are taken as asked for.
Result<Outcome> Finish(StoreWriter& store, Staged s, const std::vector<SigningKey>& keys,
                       const Target& target, const HeldStore& held) {
  Outcome out;
  out.leftovers_removed = held.leftovers_removed;
  if (target.dry_run) return out;
  const SignPolicy policy{.now = Now(target),
                          .allow_version = true,
                          .allow_expiry = true,
                          .pass_over_idle_keys = !target.stage.empty()};
  if (!keys.empty()) {
    TRY_ASSIGN(out.signed_lines, SignStaged(s, keys, policy));
  } else {
    TRY(AdvanceStage(s));
  }
  if (!target.stage.empty()) {
    TRY(WriteStage(target.stage, s, false));
    out.staged = true;
    out.stage_status = DescribeStage(s);
    return out;
  }
  TRY(CommitPrepared(store, s, policy));
  out.committed = true;
  return out;
}

namespace {

bool SameFiles(const Component& a, const ScannedComponent& b) {
  if (a.entry != b.entry || a.files.size() != b.files.size()) return false;
  for (size_t i = 0; i < a.files.size(); ++i) {
    const EngineFile& x = a.files[i];
    const SourceFile& y = b.files[i];
    if (x.path != y.path || x.size != y.size || x.hash != y.hash || x.exec != y.exec) return false;
  }
  return true;
}

// The entries a scanned component will have, without its objects: enough
// to apply the content rules and to know the engine targets' size, which
// does not depend on the objects.
Component Placeholder(const ScannedComponent& sc) {
  Component c{sc.name, sc.entry, {}};
  for (const SourceFile& f : sc.files) {
    c.files.push_back(EngineFile{.path = f.path, .size = f.size, .hash = f.hash, .exec = f.exec});
  }
  return c;
}

}  // namespace

Result<Initialized> InitStore(const InitOptions& opt) {
  FolderStore store(opt.store);
  return InitStore(store, opt);
}

Result<Initialized> InitStore(StoreWriter& store, const InitOptions& opt) {
  TRY_ASSIGN(const HeldStore held, HoldStore(store, opt.target, opt.target.stage.empty()));
  TRY_ASSIGN(const std::optional<int64_t> anchor, store.Exists("root/1.kvtm"));
  if (anchor) {
    return Fail(Errorf("%s already has root/1.kvtm; kvtstore rotate-root makes the next root",
                       store.Name()));
  }
  TRY(CheckNotPast("root v1", "-expires", opt.expires, Now(opt.target)));
  Initialized out;
  Root& root = out.root;
  root.version = 1;
  root.expires = opt.expires;
  for (const Role role : kStoreRoles) {
    const auto it = opt.roles.find(role);
    Grant(root, role, it == opt.roles.end() ? KeySet{} : it->second);
  }
  TRY(CheckRoot(root));
  TRY(CheckKeys(root, Role::kRoot, opt.signers, opt.target));
  TRY_ASSIGN(std::string body, root.Bytes());
  TRY(CheckFileSize(Role::kRoot, SignedFileSize(static_cast<int64_t>(body.size()),
                                                root.roles.at(Role::kRoot).threshold)));
  Staged s;
  s.kind = StageKind::kInit;
  s.next_root = Signed{Role::kRoot, std::move(body), {}};
  TRY_ASSIGN(out.outcome, Finish(store, std::move(s), opt.signers, opt.target, held));
  return out;
}

Result<Published> Publish(const PublishOptions& opt) {
  FolderStore store(opt.store);
  return Publish(store, opt);
}

Result<OpenedChannel> OpenChannel(StoreWriter& store, std::string_view name, bool create) {
  OpenedChannel out;
  if (name.empty()) {
    TRY_ASSIGN(out.label, TopLevelChannel(store));
    return out;
  }
  TRY_ASSIGN(out.prefix, ResolveChannel(store, name, create));
  out.label = std::string(name);
  return out;
}

Status StartRelease(const StoreState& st, const PublishOptions& opt, std::string_view label,
                    int64_t now, Published& out) {
  TRY(CheckRootInForce(st.root, now));
  TRY(CheckKeys(st.root, Role::kEngineTargets, opt.targets_keys, opt.target));
  TRY(CheckKeys(st.root, Role::kSnapshot, opt.snapshot_keys, opt.target));
  TRY(CheckKeys(st.root, Role::kTimestamp, opt.timestamp_keys, opt.target));
  Engine& engine = out.engine;
  const uint32_t current = st.engine ? st.engine->version : 0;
  if (opt.version) {
    TRY(CheckVersionAbove("engine targets", *opt.version, current));
    engine.version = *opt.version;
  } else {
    TRY_ASSIGN(engine.version, NextVersion("engine targets", current));
  }
  engine.expires = opt.expires;
  engine.build_id = opt.build_id.empty() ? Sprintf("build-%d", engine.version) : opt.build_id;
  engine.channel = std::string(label);
  TRY_ASSIGN(out.snapshot_version, NextVersion("snapshot", st.snapshot ? st.snapshot->version : 0));
  TRY_ASSIGN(out.timestamp_version,
             NextVersion("timestamp", st.timestamp ? st.timestamp->version : 0));
  TRY(CheckNotPast("engine targets and snapshot", "-expires", opt.expires, now));
  TRY(CheckNotPast("timestamp", "-timestamp-expires", opt.timestamp_expires, now));
  TRY(CheckOutlivedBy(Sprintf("engine targets v%d and snapshot v%d", engine.version,
                              out.snapshot_version),
                      opt.expires, opt.timestamp_expires, now));
  if (opt.rollout) {
    if (*opt.rollout > kFullShare) {
      return Fail(Errorf("rollout share %d is above 1000000", *opt.rollout));
    }
    if (!st.engine && *opt.rollout < kFullShare) {
      return Fail(Error("the first release of a channel goes to every install; publish it "
                        "without -rollout"));
    }
    TRY(CheckNotPast("rollout", "-rollout-expires", opt.rollout_expires, now));
  }
  return {};
}

Result<std::vector<Engine>> CheckRelease(StoreWriter& store, const StoreState& st,
                                         const PublishOptions& opt, Published& out) {
  Engine& engine = out.engine;
  // The marker is the release's own: it was left out of what the release
  // took over, and comes back only when this release is staged too.
  std::erase_if(engine.components,
                [](const Component& c) { return c.name == kRolloutMarker; });
  if (opt.rollout) engine.components.push_back(Component{std::string(kRolloutMarker), "", {}});
  TRY(CheckInstallable(engine));
  {
    TRY_ASSIGN(const std::string body, engine.Bytes());
    TRY(ParseEngine(body));
    const auto threshold = st.root.roles.find(Role::kEngineTargets);
    const int signatures = threshold == st.root.roles.end() ? 1 : threshold->second.threshold;
    out.engine_file_size = SignedFileSize(static_cast<int64_t>(body.size()), signatures);
    TRY(CheckFileSize(Role::kEngineTargets, out.engine_file_size));
  }
  // The earlier releases are found, and the versions asked for checked,
  // before the store changes.
  TRY_ASSIGN(std::vector<Engine> earlier,
             EarlierReleases(store, engine.channel, engine.version, opt.patch_from));
  for (const Engine& e : earlier) out.patches.from.push_back(e.version);
  return earlier;
}

namespace {

// A dry run's folder for the decoded objects patches are made from, under
// the system's temporary folder rather than in the store, removed when
// done with.
class ScratchFolder {
 public:
  static Result<std::unique_ptr<ScratchFolder>> Make() {
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return Fail(Errorf("temporary folder: %s", ec.message()));
    Bytes32 r{};
    RandomBytes(std::span(r).first(6));
    auto out = std::make_unique<ScratchFolder>(platform::JoinPath(
        {platform::FromFsPath(tmp), "kvtstore-dry-run-" + Hex(r).substr(0, 12)}));
    TRY(platform::MakeDirs(out->path()));
    return out;
  }
  explicit ScratchFolder(std::string path) : path_(std::move(path)) {}
  ~ScratchFolder() { (void)platform::RemoveAll(path_); }  // only scratch is lost
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

Status WriteRelease(StoreWriter& store, const StoreState& st, const PublishOptions& opt,
                    const std::vector<Engine>& earlier, const HeldStore& held,
                    PublishProgress* progress, Published& out, PatchDryRun dry) {
  TRY_ASSIGN(std::string body, out.engine.Bytes());
  TRY(ParseEngine(body));
  // Patches are not signed and nothing signed names them, so they go in
  // before the release is signed (into the stage, for a staged release);
  // their index goes with the release's commit. A dry run makes them too,
  // into no file, to count what the real run writes.
  if (!earlier.empty()) {
    std::unique_ptr<ScratchFolder> scratch;
    if (opt.target.dry_run) {
      TRY_ASSIGN(scratch, ScratchFolder::Make());
      dry.scratch = scratch->path();
    }
    TRY_ASSIGN(out.patches, PutPatches(store, out.engine, earlier, opt.patch_options, progress,
                                       opt.target.dry_run ? &dry : nullptr));
  }

  Staged s;
  s.kind = StageKind::kPublish;
  s.root_file = st.root_file;
  s.store_timestamp_file = st.timestamp_file;
  s.store_snapshot_file = st.snapshot_file;
  if (!earlier.empty()) s.patch_index = out.patches.index_text;
  s.engine = Signed{Role::kEngineTargets, std::move(body), {}};
  s.snapshot_plan = PlannedFile{out.snapshot_version, opt.expires};
  s.timestamp_plan = PlannedFile{out.timestamp_version, opt.timestamp_expires};
  if (opt.rollout) {
    // Installs outside the share keep the channel's current release.
    s.rollout_plan = PlannedRollout{1, opt.rollout_expires, *opt.rollout,
                                    st.snapshot ? st.snapshot->targets : FileRef{}};
  }
  std::vector<SigningKey> keys = opt.targets_keys;
  keys.insert(keys.end(), opt.snapshot_keys.begin(), opt.snapshot_keys.end());
  keys.insert(keys.end(), opt.timestamp_keys.begin(), opt.timestamp_keys.end());
  TRY_ASSIGN(out.outcome, Finish(store, std::move(s), keys, opt.target, held));
  return {};
}

Result<Published> Publish(StoreWriter& into, const PublishOptions& opt) {
  const int64_t now = Now(opt.target);
  // A staged release keeps its objects and patches in the stage: the store
  // is only read, as for a dry run.
  TRY_ASSIGN(const HeldStore held, HoldStore(into, opt.target, opt.target.stage.empty()));
  TRY_ASSIGN(const std::unique_ptr<StagingStore> staging, StagingFor(into, opt.target));
  StoreWriter& base = staging ? *staging : into;
  TRY_ASSIGN(const OpenedChannel channel, OpenChannel(base, opt.channel, true));
  ChannelStore store(base, channel.prefix);
  TRY_ASSIGN(const StoreState st, LoadStore(store));

  Published out;
  TRY(StartRelease(st, opt, channel.label, now, out));
  Engine& engine = out.engine;

  if (opt.components.empty()) return Fail(Error("publish needs at least one component"));
  std::set<std::string> names;
  for (const ComponentSource& src : opt.components) {
    if (!names.insert(src.name).second)
      return Fail(Errorf("component %s is given twice", src.name));
    if (src.name == kRolloutMarker) {
      return Fail(Errorf("component name %s is kept for staged rollouts (-rollout)", src.name));
    }
  }
  for (const std::string& name : opt.drop) {
    if (names.contains(name)) return Fail(Errorf("component %s is both given and dropped", name));
    if (!st.engine || !st.engine->FindComponent(name) || name == kRolloutMarker) {
      return Fail(Errorf("-drop %s: the current release has no such component", name));
    }
  }
  const auto dropped = [&](const std::string& name) {
    return std::find(opt.drop.begin(), opt.drop.end(), name) != opt.drop.end();
  };

  PublishProgress progress(opt.show_progress);
  // Every folder is listed and checked before minutes of hashing; the
  // signed copies, which are what is hashed and stored, live until the
  // objects are in the store.
  TRY_ASSIGN(std::vector<ScannedComponent> listed, ListComponents(opt.components));
  SignedCopies signed_copies;
  if (opt.sign_windows) {
    TRY_ASSIGN(out.windows_signing, SignWindowsFiles(*opt.sign_windows, listed, opt.target.dry_run,
                                                     signed_copies, &progress));
  }
  TRY(HashComponents(listed, &progress));
  const std::vector<ScannedComponent>& scanned = listed;

  // The release in its final order: the current release's components where
  // they were (replaced, kept or dropped), then the new ones. A component
  // that clients launch keeps an entry.
  std::vector<const ScannedComponent*> order;  // null: kept from the current release
  std::vector<const Component*> kept_from;
  bool changed = false;
  if (st.engine) {
    for (const Component& old : st.engine->components) {
      // Never carried over: a release is in a staged rollout only when
      // published so (CheckRelease).
      if (old.name == kRolloutMarker) continue;
      const auto it = std::find_if(scanned.begin(), scanned.end(),
                                   [&](const ScannedComponent& sc) { return sc.name == old.name; });
      if (it != scanned.end()) {
        if (!old.entry.empty() && it->entry.empty()) {
          return Fail(Errorf("component %s had the entry %q in engine targets v%d and has none "
                             "now: clients could not launch it; give -entry",
                             old.name, old.entry, st.engine->version));
        }
        changed = changed || !SameFiles(old, *it);
        order.push_back(&*it);
        kept_from.push_back(nullptr);
      } else if (dropped(old.name)) {
        out.dropped.push_back(old.name);
        changed = true;
      } else {
        out.kept.push_back(old.name);
        order.push_back(nullptr);
        kept_from.push_back(&old);
      }
    }
  }
  for (const ScannedComponent& sc : scanned) {
    if (st.engine && st.engine->FindComponent(sc.name)) continue;
    order.push_back(&sc);
    kept_from.push_back(nullptr);
    changed = true;
  }
  // A new build id or channel is a change of its own; the default build id
  // ("build-<version>") is not. So is a release that clients no longer
  // accept because a rotation replaced the keys that signed it, and one
  // that starts or ends a staged rollout.
  if (st.engine && ((!opt.build_id.empty() && opt.build_id != st.engine->build_id) ||
                    engine.channel != st.engine->channel || !st.release_signed ||
                    (st.engine->FindComponent(kRolloutMarker) != nullptr) !=
                        opt.rollout.has_value())) {
    changed = true;
  }
  if (!changed && !opt.allow_unchanged) {
    return Fail(Errorf("nothing changed since engine targets v%d (%s): the same files, build id "
                       "and channel; nothing written. kvtstore timestamp renews the release's "
                       "timestamp; -allow-unchanged publishes a new version anyway",
                       st.engine->version, st.engine->build_id));
  }

  // Every content rule and size limit, on entries without objects, before
  // the store changes.
  for (size_t i = 0; i < order.size(); ++i) {
    engine.components.push_back(order[i] ? Placeholder(*order[i]) : *kept_from[i]);
  }
  TRY_ASSIGN(const std::vector<Engine> earlier, CheckRelease(store, st, opt, out));

  // From here on the store changes, objects first: nothing refers to them
  // until a timestamp does. A dry run takes the same steps, writing
  // nothing, so that what it counts is what the real run writes.
  const bool dry_run = opt.target.dry_run;
  TRY_ASSIGN(const std::vector<Component> stored,
             PutObjects(store, scanned, st.engine ? &*st.engine : nullptr, out.objects, &progress,
                        0, dry_run ? StoreMode::kCount : StoreMode::kWrite));
  for (size_t i = 0; i < order.size(); ++i) {
    if (!order[i]) continue;
    const auto it = std::find_if(stored.begin(), stored.end(),
                                 [&](const Component& c) { return c.name == order[i]->name; });
    engine.components[i] = *it;
  }
  PatchDryRun dry;
  if (dry_run) {
    for (const ScannedComponent& sc : scanned) {
      for (const SourceFile& f : sc.files) dry.sources.emplace(f.hash, f.disk);
    }
  }
  TRY(WriteRelease(store, st, opt, earlier, held, &progress, out, std::move(dry)));
  return out;
}

Result<Rotated> RotateRoot(const RotateOptions& opt) {
  FolderStore store(opt.store);
  return RotateRoot(store, opt);
}

Result<Rotated> RotateRoot(StoreWriter& store, const RotateOptions& opt) {
  const int64_t now = Now(opt.target);
  TRY_ASSIGN(const HeldStore held, HoldStore(store, opt.target, opt.target.stage.empty()));
  TRY_ASSIGN(const StoreState st, LoadStore(store));
  const Root& old = st.root;
  Rotated out;
  Root& next = out.root;
  next = old;
  TRY_ASSIGN(next.version, NextVersion("root", old.version));
  next.expires = opt.expires;
  TRY(CheckNotPast(Sprintf("root v%d", next.version), "-expires", opt.expires, now));
  for (const auto& [role, set] : opt.changes) Grant(next, role, set);
  DropUnusedKeys(next);
  TRY(CheckRoot(next));

  // Clients accept the new root only when a threshold of the old root keys
  // and a threshold of its own root keys signed it.
  for (const SigningKey& k : opt.signers) {
    if (CountUsable(old, Role::kRoot, {k}) == 0 && CountUsable(next, Role::kRoot, {k}) == 0) {
      return Fail(Errorf("key %s is a root key of neither root v%d nor root v%d", Hex(k.key_id),
                         old.version, next.version));
    }
  }
  if (opt.target.stage.empty() && !(opt.target.dry_run && opt.signers.empty())) {
    for (const Root* r : {&old, static_cast<const Root*>(&next)}) {
      const int usable = CountUsable(*r, Role::kRoot, opt.signers);
      if (usable < r->roles.at(Role::kRoot).threshold)
        return Fail(TooFewSigners(*r, Role::kRoot, usable));
    }
  }
  TRY_ASSIGN(std::string body, next.Bytes());
  const int most_signatures =
      old.roles.at(Role::kRoot).threshold + next.roles.at(Role::kRoot).threshold;
  TRY(CheckFileSize(Role::kRoot, SignedFileSize(static_cast<int64_t>(body.size()),
                                                most_signatures)));
  Staged s;
  s.kind = StageKind::kRotateRoot;
  s.root_file = st.root_file;
  s.next_root = Signed{Role::kRoot, std::move(body), {}};
  TRY_ASSIGN(out.outcome, Finish(store, std::move(s), opt.signers, opt.target, held));
  return out;
}

Result<Renewed> ResignTimestamp(const TimestampOptions& opt) {
  FolderStore store(opt.store);
  return ResignTimestamp(store, opt);
}

Result<Renewed> ResignTimestamp(StoreWriter& base, const TimestampOptions& opt) {
  const int64_t now = Now(opt.target);
  TRY_ASSIGN(const HeldStore held, HoldStore(base, opt.target, opt.target.stage.empty()));
  TRY_ASSIGN(const OpenedChannel channel, OpenChannel(base, opt.channel, false));
  ChannelStore store(base, channel.prefix);
  TRY_ASSIGN(const StoreState st, LoadStore(store));
  if (!st.timestamp || !st.snapshot || !st.engine)
    return Fail(Errorf("%s has no release yet; kvtstore publish makes one", store.Name()));
  TRY(CheckRootInForce(st.root, now));
  TRY(CheckKeys(st.root, Role::kTimestamp, opt.keys, opt.target));
  TRY(CheckNotPast("timestamp", "-expires", opt.expires, now));
  TRY(CheckOutlivedBy(Sprintf("snapshot v%d", st.snapshot->version), st.snapshot->expires,
                      opt.expires, now));
  TRY(CheckOutlivedBy(Sprintf("engine targets v%d", st.engine->version), st.engine->expires,
                      opt.expires, now));
  Renewed out;
  out.timestamp = *st.timestamp;
  TRY_ASSIGN(out.timestamp.version, NextVersion("timestamp", st.timestamp->version));
  out.timestamp.expires = opt.expires;
  TRY_ASSIGN(std::string body, out.timestamp.Bytes());
  Staged s;
  s.kind = StageKind::kTimestamp;
  s.root_file = st.root_file;
  s.store_timestamp_file = st.timestamp_file;
  s.store_snapshot_file = st.snapshot_file;
  s.timestamp = Signed{Role::kTimestamp, std::move(body), {}};
  TRY_ASSIGN(out.outcome, Finish(store, std::move(s), opt.keys, opt.target, held));
  return out;
}

}  // namespace kvt::publish
