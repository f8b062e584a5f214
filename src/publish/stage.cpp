/*
 * Carries a change to a release store from files that still need signatures to a commit. A Staged
 * value holds the signed files made so far, the plans for those that must wait, and copies of the
 * store's own metadata; WriteStage and ReadStage move it to and from a folder, so that signers on
 * different machines can each add to it with SignStaged. AdvanceStage makes the snapshot once the
 * engine targets have enough signatures and the timestamp once the snapshot has, since each pins
 * the hash of the finished file before it. CommitStaged takes the store's lock and, through
 * Commit, checks the change again against what the store holds by then. The file that makes the
 * change visible is written last.
 */
#include "publish/stage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <tuple>

#include "base/format.h"
#include "base/hex.h"
#include "base/time_format.h"
#include "crypto/ed25519.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "publish/folder_store.h"
#include "publish/guard_rails.h"
#include "publish/pending_files.h"
#include "publish/staging_store.h"
#include "publish/store_state.h"
#include "release/content_address.h"
#include "release/engine.h"
#include "release/patch_index.h"
#include "release/rollout.h"
#include "release/file_ref.h"
#include "release/signatures.h"
#include "release/snapshot.h"
#include "release/timestamp.h"
#include "platform/write_atomic.h"

namespace kvt::publish {
namespace {

// Names inside a stage folder. A name added here also has to go into kOwnFiles, or RemoveStage
// leaves that file behind and, because the folder is then not empty, the folder too.
constexpr const char* kStageFile = "stage.json";
constexpr const char* kRootFile = "root.kvtm";
constexpr const char* kEngineFile = "engine.kvtm";
constexpr const char* kSnapshotFile = "snapshot.kvtm";
constexpr const char* kTimestampFile = "timestamp.kvtm";
constexpr const char* kNextRootFile = "next-root.kvtm";
constexpr const char* kStoreTimestampFile = "store-timestamp.kvtm";
constexpr const char* kStoreSnapshotFile = "store-snapshot.kvtm";
constexpr const char* kPatchIndexFile = "patch-index.json";
constexpr const char* kRolloutFile = "rollout.kvtm";

// The role whose keys sign a file of role: rollout files are signed by the
// engine-targets keys, since no root names keys of their own.
Role KeysOf(Role role) { return role == Role::kRollout ? Role::kEngineTargets : role; }

// ReadStage compares against these same strings, so a name changed here has to change there too,
// and stages already on disk under the old name would be refused as an unknown kind.
const char* KindName(StageKind kind) {
  switch (kind) {
    case StageKind::kInit:
      return "init";
    case StageKind::kPublish:
      return "publish";
    case StageKind::kTimestamp:
      return "timestamp";
    case StageKind::kRotateRoot:
      return "rotate-root";
  }
  return "publish";
}

// Distinct keys of root's set for role whose signatures on s verify.
int CountValid(const Signed& s, const Root& root, Role role) {
  const auto it = root.roles.find(KeysOf(role));
  if (it == root.roles.end()) return 0;
  // The message is built from the file's own role, not from the role whose keys are looked up: a
  // rollout is signed as a rollout although engine-targets keys sign it.
  const std::string msg = SigningMessage(s.role, s.body);
  std::set<Bytes32> counted;
  for (const Signature& sig : s.sigs) {
    // A key counts once however many signatures it left: two by the same key give 1, which does
    // not meet a threshold of 2. Only a signature that verifies enters the set, so a broken one
    // does not hide a later good one by the same key.
    if (counted.contains(sig.key_id) || !it->second.Authorizes(sig.key_id)) continue;
    const auto key = root.FindKey(sig.key_id);
    if (key && Ed25519Verify(*key, msg, sig.sig)) counted.insert(sig.key_id);
  }
  return static_cast<int>(counted.size());
}

// Asks for the same two things CountValid does, that the role lists the key and that the root
// holds its public key, so a signature made by a key that passes here will count.
bool MaySign(const Root& root, Role role, const Bytes32& key_id) {
  const auto it = root.roles.find(KeysOf(role));
  return it != root.roles.end() && it->second.Authorizes(key_id) && root.FindKey(key_id);
}

// A role the root does not name gives 0, which Meets takes as a threshold that cannot be met.
int Threshold(const Root& root, Role role) {
  const auto it = root.roles.find(KeysOf(role));
  return it == root.roles.end() ? 0 : it->second.threshold;
}

bool Meets(const Signed& s, const Root& root, Role role) {
  const int threshold = Threshold(root, role);
  // Without the test for a positive threshold, a root that lacks the role would accept an unsigned
  // file, since 0 >= 0 holds.
  return threshold > 0 && CountValid(s, root, role) >= threshold;
}

// Reads the version without parsing the rest, so it works alike for every role. The two leading
// bytes and the four of the version make 6; a shorter body gives 0.
uint32_t VersionOf(const Signed& s) {
  // Every body opens with its format version byte, the role byte, then the
  // version (little-endian).
  if (s.body.size() < 6) return 0;
  uint32_t v = 0;
  // Goes from the highest byte down: for the version bytes 05 01 00 00, v is 0, 0, 1 and then 1 <<
  // 8 | 5 = 261. The cast keeps a byte above 127 from being widened as a negative number.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s.body[2 + i]);
  return v;
}

// The staged files in pinning order, each with the root(s) whose keys
// decide it: a new root needs the replaced root's root keys and its own.
struct Slot {
  // Points into the Staged the slot was made from, so a slot taken while the file was absent still
  // sees it once AdvanceStage has made it. The Staged must outlive the slot.
  std::optional<Signed>* file;
  const char* what;
};

// The order matters to SignStaged, which walks the list once: each file comes after the one it is
// made from, so a file that AdvanceStage makes during the walk still lies ahead of it.
std::vector<Slot> Slots(Staged& s) {
  return {{&s.next_root, "root"},
          {&s.engine, "engine targets"},
          {&s.rollout, "rollout"},
          {&s.snapshot, "snapshot"},
          {&s.timestamp, "timestamp"}};
}

// Only a root can fail to parse here, because only a root has to be opened to learn its own keys.
// One signature counts on both sides when its key belongs to both roots. For an init stage
// StagedRoot returns the new root itself, so both tests then ask the same thing.
Result<bool> FileComplete(const Signed& file, const Root& root) {
  if (file.role != Role::kRoot) return Meets(file, root, file.role);
  TRY_ASSIGN(const Root next, ParseRoot(file.body));
  return Meets(file, root, Role::kRoot) && Meets(file, next, Role::kRoot);
}

// What a signer vouches for, in one line: shown before each signature so
// that a person signing on another machine sees what the stage holds.
std::string Summary(const Signed& file) {
  // A body that does not parse yields its error text in place of the summary, so the reviewer sees
  // the problem and callers have no failure to handle.
  switch (file.role) {
    case Role::kEngineTargets: {
      auto e = ParseEngine(file.body);
      if (!e) return e.error().text();
      std::string comps;
      for (const Component& c : e->components) {
        // Gives text such as "core (12 files, entry main), docs (3 files)": the comma is put in
        // front of each component but the first, and the entry is left out where there is none.
        comps += Sprintf("%s%s (%d files%s)", comps.empty() ? "" : ", ", c.name, c.files.size(),
                         c.entry.empty() ? "" : ", entry " + c.entry);
      }
      return Sprintf("build %q, channel %q, expires %s: %s", e->build_id, e->channel,
                     FormatUnixRFC3339(e->expires), comps);
    }
    case Role::kSnapshot: {
      auto s = ParseSnapshot(file.body);
      if (!s) return s.error().text();
      return Sprintf("pins engine targets v%d %s, expires %s", s->targets.version,
                     Hex(s->targets.hash), FormatUnixRFC3339(s->expires));
    }
    case Role::kTimestamp: {
      auto t = ParseTimestamp(file.body);
      if (!t) return t.error().text();
      return Sprintf("pins snapshot v%d %s, expires %s", t->snapshot.version,
                     Hex(t->snapshot.hash), FormatUnixRFC3339(t->expires));
    }
    case Role::kRollout: {
      auto r = ParseRollout(file.body);
      if (!r) return r.error().text();
      return Sprintf("%s of installs take engine targets v%d %s, the others keep %s, expires %s",
                     ShareText(r->share), r->release.version, Hex(r->release.hash),
                     r->has_fallback() ? Sprintf("v%d", r->fallback.version) : "what they have",
                     FormatUnixRFC3339(r->expires));
    }
    default: {
      auto r = ParseRoot(file.body);
      if (!r) return r.error().text();
      std::string roles;
      for (const auto& [role, keys] : r->roles) {
        // The threshold comes first and the number of listed keys second, so "2 of 3" means that
        // any two of three keys are enough.
        roles += Sprintf("%s%s %d of %d", roles.empty() ? "" : ", ", RoleString(role),
                         keys.threshold, keys.key_ids.size());
      }
      return Sprintf("%d keys; %s; expires %s", r->keys.size(), roles, FormatUnixRFC3339(r->expires));
    }
  }
}

// Goes through the parser of the file's role, so a damaged body is an error here even where
// VersionOf would still read a number from it. Roles without a case of their own are parsed as
// roots.
Result<int64_t> ExpiresOf(const Signed& file) {
  switch (file.role) {
    case Role::kEngineTargets: {
      TRY_ASSIGN(const Engine e, ParseEngine(file.body));
      return e.expires;
    }
    case Role::kSnapshot: {
      TRY_ASSIGN(const Snapshot s, ParseSnapshot(file.body));
      return s.expires;
    }
    case Role::kTimestamp: {
      TRY_ASSIGN(const Timestamp ts, ParseTimestamp(file.body));
      return ts.expires;
    }
    case Role::kRollout: {
      TRY_ASSIGN(const Rollout r, ParseRollout(file.body));
      return r.expires;
    }
    default: {
      TRY_ASSIGN(const Root r, ParseRoot(file.body));
      return r.expires;
    }
  }
}

// Whether file may be signed or committed under policy, the store's
// current version of its role being current (unconfirmed: why that is not
// known). Versions only go up, and by one unless asked otherwise.
Status CheckPolicy(const Signed& file, std::string_view what, uint32_t current,
                   const std::optional<std::string>& unconfirmed, const SignPolicy& policy) {
  const uint32_t version = VersionOf(file);
  const std::string name = Sprintf("%s v%d", what, version);
  // With the current version unknown there is nothing to compare against, so the choice is between
  // refusing and taking the caller's word. When allow_version is given, neither the upward nor the
  // by-one rule is applied in this branch.
  if (unconfirmed) {
    if (!policy.allow_version) {
      return Fail(Errorf("%s: the store's current %s version cannot be confirmed (%s); check it "
                         "(kvtstore inspect) and give -allow-version if v%d is right",
                         name, what, *unconfirmed, version));
    }
  } else {
    // This comes before allow_version is looked at, so leave to skip versions is not leave to go
    // back. With a current version of 7, 8 passes, 9 needs allow_version and 7 is refused either
    // way.
    TRY(CheckVersionAbove(what, version, current));
    TRY_ASSIGN(const uint32_t next, NextVersion(what, current));
    if (version != next && !policy.allow_version) {
      return Fail(Errorf("%s skips versions: the store's current is v%d, so the next is v%d; a "
                         "version far ahead can leave no room for later ones; if it is intended, "
                         "give -allow-version",
                         name, current, next));
    }
  }
  // Lifts only the check for an unusual lifetime. The commit functions call CheckNotPast on their
  // own, so an expiry already past is still refused there.
  if (policy.allow_expiry) return {};
  TRY_ASSIGN(const int64_t expires, ExpiresOf(file));
  return CheckUsualLifetime(name, file.role, expires, policy.now, "-allow-expiry");
}

// Makes the file that pins another. The hash is taken over the pinned file's full bytes,
// signatures included, so pinned must already have the signatures it will be committed with; one
// added later changes the hash and breaks the pin. Any role other than kSnapshot produces a
// timestamp.
Result<Signed> MakePinning(Role role, const Signed& pinned, const PlannedFile& plan) {
  TRY_ASSIGN(const std::string pinned_bytes, pinned.Bytes());
  const FileRef ref{Sha256Sum(pinned_bytes), static_cast<uint32_t>(pinned_bytes.size()),
                    VersionOf(pinned)};
  std::string body;
  if (role == Role::kSnapshot) {
    Snapshot snap;
    snap.version = plan.version;
    snap.expires = plan.expires;
    snap.targets = ref;
    TRY_ASSIGN(body, snap.Bytes());
  } else {
    Timestamp ts;
    ts.version = plan.version;
    ts.expires = plan.expires;
    ts.snapshot = ref;
    TRY_ASSIGN(body, ts.Bytes());
  }
  // Starts with no signatures. SignStaged collects them, which is why a file made here cannot
  // itself be pinned in the same step.
  return Signed{role, std::move(body), {}};
}

// Refers to the engine targets by hash, length and version of their signed bytes, so like
// MakePinning it must wait for their signatures. CommitPublish builds the same reference again and
// compares.
Result<Signed> MakeRollout(const Signed& release, const PlannedRollout& plan) {
  TRY_ASSIGN(const std::string release_bytes, release.Bytes());
  Rollout r;
  r.version = plan.version;
  r.expires = plan.expires;
  r.release = FileRef{Sha256Sum(release_bytes), static_cast<uint32_t>(release_bytes.size()),
                      VersionOf(release)};
  r.share = plan.share;
  r.fallback = plan.fallback;
  TRY_ASSIGN(std::string body, r.Bytes());
  return Signed{Role::kRollout, std::move(body), {}};
}

nlohmann::json RefJson(const FileRef& ref) {
  return {{"sha256", Hex(ref.hash)}, {"length", ref.length}, {"version", ref.version}};
}

// A missing key or a wrong type throws from the JSON library, and only bad hex comes back as a
// Result. Call it where nlohmann exceptions are caught, as ReadStage does.
Result<FileRef> RefFrom(const nlohmann::json& j) {
  FileRef ref;
  if (!ParseHex(j.at("sha256").get<std::string>(), ref.hash)) {
    return Fail(Error("rollout fallback: sha256 is not 64 hex digits"));
  }
  ref.length = j.at("length").get<uint32_t>();
  ref.version = j.at("version").get<uint32_t>();
  return ref;
}

std::string StagePath(std::string_view dir, const char* name) {
  return platform::JoinPath({dir, name});
}

// No plan is written as null, which PlanFrom reads back as no plan.
nlohmann::json PlanJson(const std::optional<PlannedFile>& p) {
  if (!p) return nullptr;
  return {{"version", p->version}, {"expires", p->expires}};
}

// Whatever is not an object counts as no plan. An object that lacks a field throws instead, so a
// half-written plan is not mistaken for an absent one.
std::optional<PlannedFile> PlanFrom(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  return PlannedFile{j.at("version").get<uint32_t>(), j.at("expires").get<int64_t>()};
}

// Reads a staged file of role when the stage has one.
Result<std::optional<Signed>> ReadStaged(std::string_view dir, const char* name, Role role) {
  const std::string path = StagePath(dir, name);
  // An absent file is normal, as a snapshot or timestamp may still wait for the signatures before
  // it. A file that is there but does not parse as this role is an error that names its path.
  if (!platform::FileExists(path)) return std::optional<Signed>();
  TRY_ASSIGN(const std::string data, platform::ReadFile(path));
  auto parsed = ParseSigned(data, role);
  if (!parsed) return Fail(Wrap(path, parsed.error()));
  return std::optional<Signed>(std::move(*parsed));
}

Status PutStoreFile(StoreWriter& store, std::string_view rel, std::string_view data,
                    Committed& out) {
  // The name is recorded only after the write succeeded, so out.written lists the files in the
  // order they reached the store.
  TRY(store.Put(rel, data));
  out.written.emplace_back(rel);
  return {};
}

// The timestamp file a new one replaces: the one LoadStore read, or none.
std::optional<std::string> TimestampRead(const StoreState& st) {
  if (!st.timestamp) return std::nullopt;
  return st.timestamp_file;
}

// The write that makes the change visible, the last of every commit.
Status PutLastFile(StoreWriter& store, std::string_view rel, std::string_view data,
                   const std::optional<std::string>& old, Committed& out) {
  // old is the content the caller expects to replace. New roots pass none, because each takes a
  // path of its own.
  TRY(store.PutLast(rel, data, old));
  out.written.emplace_back(rel);
  return {};
}

// Stores a pinned file under its content address, unless already there.
Status PutPinnedFile(StoreWriter& store, std::string_view data, Committed& out) {
  // The path follows from the content, so a file already there is taken to be this one: it is
  // neither written again nor listed in out.written. That lets a commit stopped part-way be run
  // again over what it left.
  const std::string rel = MetaPath(Sha256Sum(data));
  TRY_ASSIGN(const std::optional<int64_t> there, store.Exists(rel));
  if (there) return {};
  return PutStoreFile(store, rel, data, out);
}

// The versions of the store's current release, as LoadStore read them.
StoreVersions CurrentVersions(const StoreState& st) {
  // A role the store has no file for keeps the default of StoreVersions, as in a store that has a
  // root but no release yet.
  StoreVersions v;
  if (st.engine) v.engine = st.engine->version;
  if (st.snapshot) v.snapshot = st.snapshot->version;
  if (st.timestamp) v.timestamp = st.timestamp->version;
  return v;
}

// How a commit calls a store that is no longer what the change was made
// against: a stage waits for its signers, so the store may have moved on;
// a change made and written at once under the lock has no such excuse.
Error Moved(bool prepared, const Error& why) {
  return Wrap(prepared ? "the store changed while this change was prepared; run the command again"
                       : "the store changed since this was staged; stage it again",
              why);
}

Status CommitPublish(StoreWriter& store, const StoreState& st, const Staged& s,
                     const SignPolicy& policy, bool prepared, Committed& out) {
  const int64_t now = policy.now;
  // The three files are dereferenced without a test, so the stage must have passed StageComplete
  // first, as Commit sees to. All checks come before TakePending, the first step that changes the
  // store; a failure after that leaves the old timestamp, and so the old release, in place.
  TRY_ASSIGN(const Engine engine, ParseEngine(s.engine->body));
  TRY_ASSIGN(const Snapshot snapshot, ParseSnapshot(s.snapshot->body));
  TRY_ASSIGN(const Timestamp timestamp, ParseTimestamp(s.timestamp->body));
  const StoreVersions current = CurrentVersions(st);
  for (const auto& [file, what, version] :
       {std::tuple{&*s.engine, "engine targets", current.engine},
        std::tuple{&*s.snapshot, "snapshot", current.snapshot},
        std::tuple{&*s.timestamp, "timestamp", current.timestamp}}) {
    // Tells a store that moved from a stage that breaks the rules by itself. Staged as v8 on a
    // store at v7, the change meets v8 if another commit came first; 8 is not above 8, so the
    // error says the store changed. A staged v9 on a store at v7 is above it, so the error about
    // skipped versions goes back as it is.
    if (const Status ok = CheckPolicy(*file, what, version, std::nullopt, policy); !ok) {
      if (VersionOf(*file) > version) return ok;  // not the store's doing
      return Fail(Moved(prepared, ok.error()));
    }
  }
  TRY(CheckNotPast("engine targets", "-expires", engine.expires, now));
  TRY(CheckNotPast("snapshot", "-expires", snapshot.expires, now));
  TRY(CheckNotPast("timestamp", "-timestamp-expires", timestamp.expires, now));
  TRY(CheckOutlivedBy(Sprintf("engine targets v%d", engine.version), engine.expires,
                      timestamp.expires, now));
  TRY(CheckOutlivedBy(Sprintf("snapshot v%d", snapshot.version), snapshot.expires,
                      timestamp.expires, now));
  TRY(CheckInstallable(engine));
  TRY_ASSIGN(const std::string engine_bytes, s.engine->Bytes());
  TRY_ASSIGN(const std::string snapshot_bytes, s.snapshot->Bytes());
  TRY_ASSIGN(const std::string timestamp_bytes, s.timestamp->Bytes());
  // Sizes are taken from the serialized files with their signatures, since those are the bytes the
  // store will hold. More signers therefore mean a larger file.
  TRY(CheckFileSize(Role::kEngineTargets, static_cast<int64_t>(engine_bytes.size())));
  TRY(CheckFileSize(Role::kSnapshot, static_cast<int64_t>(snapshot_bytes.size())));
  TRY(CheckFileSize(Role::kTimestamp, static_cast<int64_t>(timestamp_bytes.size())));
  // The pins were made from these very bytes; a stage edited by hand fails
  // here rather than in every client.
  if (snapshot.targets.hash != Sha256Sum(engine_bytes) ||
      timestamp.snapshot.hash != Sha256Sum(snapshot_bytes)) {
    return Fail(Error("the staged files do not pin each other; stage the release again"));
  }
  // The marker component and the rollout file must come together. Targets that carry the marker
  // without a file, and a file for targets without the marker, are both refused.
  const bool marked = engine.FindComponent(kRolloutMarker) != nullptr;
  if (marked != s.rollout.has_value()) {
    return Fail(Errorf("engine targets v%d %s, but the stage %s; stage the release again",
                       engine.version,
                       marked ? "are in a staged rollout" : "are not in a staged rollout",
                       marked ? "has no rollout file" : "has one"));
  }
  std::string rollout_bytes;
  if (s.rollout) {
    TRY_ASSIGN(const Rollout rollout, ParseRollout(s.rollout->body));
    // The rollout path is named after the engine version, so a new release starts a new series:
    // current is 0 and, unless allow_version is given, the file has to be v1. CurrentOf gives
    // signers the same 0.
    TRY(CheckPolicy(*s.rollout, "rollout", 0, std::nullopt, policy));
    TRY(CheckNotPast("rollout", "-rollout-expires", rollout.expires, now));
    TRY_ASSIGN(rollout_bytes, s.rollout->Bytes());
    TRY(CheckFileSize(Role::kRollout, static_cast<int64_t>(rollout_bytes.size())));
    // Ties the rollout to these exact engine targets. The snapshot and the timestamp do not pin
    // the rollout file, so the hash test above does not cover it.
    if (rollout.release != FileRef{Sha256Sum(engine_bytes),
                                   static_cast<uint32_t>(engine_bytes.size()), engine.version}) {
      return Fail(Error("the staged rollout file names other engine targets than the staged "
                        "ones; stage the release again"));
    }
  }
  std::optional<PatchIndex> index;
  if (s.patch_index) {
    auto parsed = ParsePatchIndex(*s.patch_index);
    // Text that does not parse and an index made for another version get the same answer, because
    // staging again is the remedy for both.
    if (!parsed || parsed->engine_version != engine.version) {
      return Fail(Errorf("the staged patch index is not one of engine targets v%d; stage the "
                         "release again",
                         engine.version));
    }
    index = std::move(*parsed);
  }
  // Every object and patch is in the store or waits in the stage before
  // anything is written; those that wait go in first, where nothing refers
  // to them until the timestamp does.
  TRY_ASSIGN(const PendingPlan pending,
             PlanPending(store, s.pending, engine, index ? &*index : nullptr));
  // The plan was made in full above, so an object that is missing stops the commit before this
  // call moves the first one in.
  TRY(TakePending(store, pending));
  out.objects_taken = static_cast<int64_t>(pending.objects.size());
  out.patches_taken = static_cast<int64_t>(pending.patches.size());
  out.held = pending.held;
  TRY(PutPinnedFile(store, engine_bytes, out));
  TRY(PutPinnedFile(store, snapshot_bytes, out));
  // The index of the release that is committed, and of no other: written
  // here rather than when the patches were made, it never describes a
  // release that lost a race or a stage that was abandoned.
  if (s.patch_index) {
    TRY(PutStoreFile(store, PatchIndexPath(engine.version), *s.patch_index, out));
  }
  // Before the timestamp: a client that sees the release must find the
  // share it is given to.
  if (s.rollout) TRY(PutStoreFile(store, RolloutPath(engine.version), rollout_bytes, out));
  // Passes along the very timestamp bytes that the version checks above were based on, as the
  // content this write is to replace.
  return PutLastFile(store, "timestamp.kvtm", timestamp_bytes, TimestampRead(st), out);
}

Status CommitTimestamp(StoreWriter& store, const StoreState& st, const Staged& s,
                       const SignPolicy& policy, Committed& out) {
  const int64_t now = policy.now;
  TRY_ASSIGN(const Timestamp timestamp, ParseTimestamp(s.timestamp->body));
  // A renewal changes only the timestamp, so the release it points to has to be in the store
  // already.
  if (!st.timestamp || !st.snapshot || !st.engine) {
    return Fail(Error("the store has no release for this timestamp to renew"));
  }
  // The new timestamp must pin the snapshot that the store's timestamp pins now. Without this
  // test, a renewal staged before another publish would point the store back at the older release.
  if (timestamp.snapshot.hash != st.timestamp->snapshot.hash) {
    return Fail(Error("the store's release changed since this timestamp was staged; stage a new "
                      "timestamp (kvtstore timestamp -stage)"));
  }
  TRY(CheckPolicy(*s.timestamp, "timestamp", st.timestamp->version, std::nullopt, policy));
  TRY(CheckNotPast("timestamp", "-expires", timestamp.expires, now));
  // The expiries to compare with come from the store, as a timestamp stage carries no snapshot or
  // engine targets of its own.
  TRY(CheckOutlivedBy(Sprintf("snapshot v%d", st.snapshot->version), st.snapshot->expires,
                      timestamp.expires, now));
  TRY(CheckOutlivedBy(Sprintf("engine targets v%d", st.engine->version), st.engine->expires,
                      timestamp.expires, now));
  TRY_ASSIGN(const std::string bytes, s.timestamp->Bytes());
  TRY(CheckFileSize(Role::kTimestamp, static_cast<int64_t>(bytes.size())));
  return PutLastFile(store, "timestamp.kvtm", bytes, TimestampRead(st), out);
}

Status CommitRoot(StoreWriter& store, const StoreState& st, const Staged& s,
                  const SignPolicy& policy, Committed& out) {
  const int64_t now = policy.now;
  TRY_ASSIGN(const Root next, ParseRoot(s.next_root->body));
  // Stricter than CheckPolicy, whose allow_version would let a gap through: with the store at root
  // v3 only v4 is accepted. Each root is signed by the keys of the one before it, so the chain may
  // not skip a number.
  if (next.version != st.root.version + 1) {
    return Fail(Errorf("the staged root carries version %d, but the store's next root is v%d; "
                       "stage the rotation again",
                       next.version, st.root.version + 1));
  }
  TRY(CheckNotPast(Sprintf("root v%d", next.version), "-expires", next.expires, now));
  TRY(CheckPolicy(*s.next_root, "root", st.root.version, std::nullopt, policy));
  TRY_ASSIGN(const std::string bytes, s.next_root->Bytes());
  TRY(CheckFileSize(Role::kRoot, static_cast<int64_t>(bytes.size())));
  // A root gets a new path, such as root/4.kvtm, and the older ones stay, so there is no old
  // content to name.
  return PutLastFile(store, Sprintf("root/%d.kvtm", next.version), bytes, std::nullopt, out);
}

Result<Committed> CommitFirstRoot(StoreWriter& store, const Staged& s, const SignPolicy& policy) {
  const int64_t now = policy.now;
  // The first root marks a store as existing and anchors every later one, so it is never replaced
  // here.
  TRY_ASSIGN(const std::optional<int64_t> anchor, store.Exists("root/1.kvtm"));
  if (anchor) {
    return Fail(Errorf("%s already has root/1.kvtm; kvtstore rotate-root makes the next root",
                       store.Name()));
  }
  // Checked here because Commit returns from its init branch before it reaches its own test for
  // completeness.
  TRY_ASSIGN(const bool complete, StageComplete(s));
  if (!complete) {
    return Fail(Errorf("the stage still needs signatures (kvtstore sign adds them):\n%s",
                       DescribeStage(s)));
  }
  TRY_ASSIGN(const Root root, ParseRoot(s.next_root->body));
  TRY(CheckNotPast("root v1", "-expires", root.expires, now));
  TRY(CheckPolicy(*s.next_root, "root", 0, std::nullopt, policy));
  TRY_ASSIGN(const std::string bytes, s.next_root->Bytes());
  TRY(CheckFileSize(Role::kRoot, static_cast<int64_t>(bytes.size())));
  Committed out;
  TRY(PutLastFile(store, "root/1.kvtm", bytes, std::nullopt, out));
  return out;
}

// The store's current version of the role of the staged file in slot,
// with why it is unknown when it is.
std::pair<uint32_t, std::optional<std::string>> CurrentOf(const Staged& s, const Signed& file,
                                                          const StoreVersions& store,
                                                          const Root& root) {
  switch (file.role) {
    case Role::kEngineTargets:
      // These three versions are read along one chain in StagedStoreVersions, so when it fails
      // they share one reason.
      return {store.engine, store.unconfirmed};
    case Role::kSnapshot:
      return {store.snapshot, store.unconfirmed};
    case Role::kTimestamp:
      return {store.timestamp, store.unconfirmed};
    case Role::kRollout:
      // A release's first rollout file: the release is new, so is its file.
      return {0, std::nullopt};
    default:
      // An init stage has no store behind it, so it counts from 0. In a rotation, root is the one
      // being replaced, and the new one has to follow its version.
      return {s.kind == StageKind::kInit ? 0 : root.version, std::nullopt};
  }
}

}  // namespace

StoreVersions StagedStoreVersions(const Staged& s) {
  StoreVersions out;
  if (s.store_timestamp_file.empty()) return out;
  // Works from the copies inside the stage, so a signing machine needs no access to the store. The
  // root's keys confirm the timestamp, the timestamp pins the snapshot by length and hash, and the
  // snapshot names the engine version. The results are assigned only at the end of that chain.
  const auto read = [&]() -> Status {
    TRY_ASSIGN(const Root root, StagedRoot(s));
    TRY_ASSIGN(const Signed ts_env, ParseSigned(s.store_timestamp_file, Role::kTimestamp));
    TRY_ASSIGN(const Timestamp ts, ParseTimestamp(ts_env.body));
    if (!Meets(ts_env, root, Role::kTimestamp)) {
      return Fail(Errorf("the store's timestamp v%d is not signed by the timestamp keys of root "
                         "v%d, as after a key rotation",
                         ts.version, root.version));
    }
    if (s.store_snapshot_file.size() != ts.snapshot.length ||
        Sha256Sum(s.store_snapshot_file) != ts.snapshot.hash) {
      return Fail(Error("the stage's copy of the store's snapshot is not the one its timestamp pins"));
    }
    TRY_ASSIGN(const Signed snap_env, ParseSigned(s.store_snapshot_file, Role::kSnapshot));
    TRY_ASSIGN(const Snapshot snap, ParseSnapshot(snap_env.body));
    out.timestamp = ts.version;
    out.snapshot = snap.version;
    out.engine = snap.targets.version;
    return {};
  }();
  // A failure is kept as a reason and not returned as an error, because it can be legitimate:
  // after a rotation of the timestamp keys the store's old timestamp no longer meets the new root.
  // CheckPolicy then decides whether signing may go on.
  if (!read) out = StoreVersions{.unconfirmed = read.error().text()};
  return out;
}

// Gives the root whose keys decide the stage. An init stage has no earlier root, so its own new
// root is the judge.
Result<Root> StagedRoot(const Staged& s) {
  if (s.kind == StageKind::kInit) {
    if (!s.next_root) return Fail(Error("the stage has no root to sign"));
    return ParseRoot(s.next_root->body);
  }
  TRY_ASSIGN(const Signed env, ParseSigned(s.root_file, Role::kRoot));
  TRY_ASSIGN(Root root, ParseRoot(env.body));
  // The stage's copy of the root must carry enough signatures by its own root keys. That shows the
  // copy is whole, not that it is still the store's newest; Commit compares it with the store for
  // that.
  TRY(RequireThreshold(env, root, Role::kRoot));
  return root;
}

Result<bool> StageComplete(const Staged& s) {
  TRY_ASSIGN(const Root root, StagedRoot(s));
  // A publish needs three files, a renewal just the timestamp, and the two remaining kinds, init
  // and rotate-root, the new root.
  const std::vector<const std::optional<Signed>*> needed =
      s.kind == StageKind::kPublish     ? std::vector{&s.engine, &s.snapshot, &s.timestamp}
      : s.kind == StageKind::kTimestamp ? std::vector{&s.timestamp}
                                        : std::vector{&s.next_root};
  std::vector<const std::optional<Signed>*> all = needed;
  // The plan is tested and not the file, so a publish whose rollout has yet to be made counts as
  // unfinished instead of passing without it.
  if (s.kind == StageKind::kPublish && s.rollout_plan) all.push_back(&s.rollout);
  for (const std::optional<Signed>* f : all) {
    // A file not made yet means "not complete", not an error.
    if (!f->has_value()) return false;
    TRY_ASSIGN(const bool done, FileComplete(**f, root));
    if (!done) return false;
  }
  return true;
}

// Makes the files whose turn has come and leaves those that exist alone, so it can be called again
// at any point without losing signatures already gathered. Only a publish has files that wait for
// others.
Status AdvanceStage(Staged& s) {
  if (s.kind != StageKind::kPublish) return {};
  TRY_ASSIGN(const Root root, StagedRoot(s));
  // Waits for the threshold because the snapshot will hold the hash of the signed engine file;
  // made earlier, it would pin bytes that the next signature changes.
  if (s.engine && !s.snapshot && s.snapshot_plan && Meets(*s.engine, root, s.engine->role)) {
    TRY_ASSIGN(s.snapshot, MakePinning(Role::kSnapshot, *s.engine, *s.snapshot_plan));
  }
  if (s.engine && !s.rollout && s.rollout_plan && Meets(*s.engine, root, s.engine->role)) {
    TRY_ASSIGN(s.rollout, MakeRollout(*s.engine, *s.rollout_plan));
  }
  // A snapshot made just above has no signatures, so this does not follow in the same call. It
  // takes another call once the snapshot has been signed.
  if (s.snapshot && !s.timestamp && s.timestamp_plan && Meets(*s.snapshot, root, Role::kSnapshot)) {
    TRY_ASSIGN(s.timestamp, MakePinning(Role::kTimestamp, *s.snapshot, *s.timestamp_plan));
  }
  return {};
}

// Signs whatever the given keys may sign and returns one line for each signature. It changes only
// s in memory; the caller keeps the signatures by writing the stage.
Result<std::vector<std::string>> SignStaged(Staged& s, std::span<const SigningKey> keys,
                                            const SignPolicy& policy, const SignReview& review) {
  TRY_ASSIGN(const Root root, StagedRoot(s));
  const StoreVersions store = StagedStoreVersions(s);
  std::vector<SigningKey> distinct;
  // Keeps the first of several keys with the same id, so a key given twice is tried once.
  for (const SigningKey& k : keys) {
    if (std::none_of(distinct.begin(), distinct.end(),
                     [&](const SigningKey& d) { return d.key_id == k.key_id; })) {
      distinct.push_back(k);
    }
  }
  std::vector<std::string> lines;
  std::set<Bytes32> used;
  // Makes the files that signatures already in the stage allow, before the slots are examined for
  // content.
  TRY(AdvanceStage(s));
  for (const Slot& slot : Slots(s)) {
    if (!slot.file->has_value()) continue;
    Signed& file = **slot.file;
    std::optional<Root> next;
    if (file.role == Role::kRoot) {
      TRY_ASSIGN(next, ParseRoot(file.body));
    }
    // A complete file takes no further signatures. A later file may already pin its hash, and one
    // more signature would change the bytes under that pin.
    TRY_ASSIGN(const bool complete, FileComplete(file, root));
    if (complete) continue;
    const std::string msg = SigningMessage(file.role, file.body);
    bool reviewed = false;
    // Completeness is tested once for each file and not after each key: with a threshold of 2 and
    // three allowed keys given, all three sign. The file that pins this one is made only after the
    // loop, so its hash covers all of them.
    for (const SigningKey& k : distinct) {
      // In a rotation the keys of either root may sign, since FileComplete asks for the threshold
      // of both.
      const bool allowed =
          MaySign(root, file.role, k.key_id) || (next && MaySign(*next, Role::kRoot, k.key_id));
      // Only a signature that verifies counts as done. If the one on file is damaged, the key
      // signs again and the new signature is added beside it; CountValid ignores the broken one.
      const bool signed_already = std::any_of(file.sigs.begin(), file.sigs.end(),
                                              [&](const Signature& sig) {
                                                return sig.key_id == k.key_id &&
                                                       Ed25519Verify(k.public_key, msg, sig.sig);
                                              });
      if (!allowed || signed_already) continue;
      // Asked once for each file, and only when some key given here is about to sign it, so a
      // signer is not shown files that are not theirs to decide.
      if (!reviewed) {
        // Checked and shown before the first signature: stage.json, from
        // which the snapshot and timestamp are made, is signed by nobody.
        const auto [current, unconfirmed] = CurrentOf(s, file, store, root);
        TRY(CheckPolicy(file, slot.what, current, unconfirmed, policy));
        if (review && !review(Sprintf("%s v%d: %s", slot.what, VersionOf(file), Summary(file)))) {
          return Fail(Error("declined; nothing was signed"));
        }
        reviewed = true;
      }
      TRY_ASSIGN(const Ed25519Signature sig, Ed25519Sign(k.seed, msg));
      file.sigs.push_back(Signature{k.key_id, sig});
      used.insert(k.key_id);
      lines.push_back(Sprintf("signed %s v%d (%s) with key %s", slot.what, VersionOf(file),
                              Summary(file), Hex(k.key_id)));
    }
    // Signing may complete this file and so make the one that pins it,
    // which the following slots then offer to the same keys.
    TRY(AdvanceStage(s));
  }
  // used covers this call alone, so a key whose signatures were all added earlier counts as idle
  // too. Reporting it catches a wrong key that would otherwise seem to have worked;
  // pass_over_idle_keys is for callers that offer keys without knowing which apply.
  for (const SigningKey& k : distinct) {
    if (!used.contains(k.key_id) && !policy.pass_over_idle_keys) {
      return Fail(Errorf("key %s may sign none of the staged files that still need signatures "
                         "(root v%d decides which keys sign)\n%s",
                         Hex(k.key_id), root.version, DescribeStage(s)));
    }
  }
  return lines;
}

std::string DescribeStage(const Staged& s) {
  auto root = StagedRoot(s);
  if (!root) return "staged root: " + root.error().text() + "\n";
  std::string out;
  // A rollout is counted under the name of the role whose keys sign it, so the text tells the
  // reader which keys to fetch.
  const auto count = [&](const Signed& f, const Root& r, Role role) {
    return Sprintf("%d of %d %s signatures", CountValid(f, r, role), Threshold(r, role),
                   RoleString(KeysOf(role)));
  };
  const auto line = [&](const std::optional<Signed>& f, const char* what,
                        const std::optional<PlannedFile>& plan, const char* waits_for) {
    // A file that is absent and has no plan prints nothing, so a timestamp stage shows no line for
    // engine targets. One that is planned shows its version, its expiry and what it waits for.
    if (!f) {
      if (plan) {
        out += Sprintf("  %s v%d: made once the %s has all its signatures\n"
                       "      expires %s\n",
                       what, plan->version, waits_for, FormatUnixRFC3339(plan->expires));
      }
      return;
    }
    std::string state;
    // A rotation needs two counts, one against each root. In an init stage the two roots are the
    // same, so one count says it all.
    if (f->role == Role::kRoot && s.kind != StageKind::kInit) {
      auto next = ParseRoot(f->body);
      if (!next) {
        out += Sprintf("  %s: %s\n", what, next.error().text());
        return;
      }
      state = Sprintf("%s of root v%d's keys, %s of its own keys", count(*f, *root, Role::kRoot),
                      root->version, count(*f, *next, Role::kRoot));
    } else {
      state = count(*f, *root, f->role);
    }
    // An error from FileComplete only leaves out the word "complete"; the description has no way
    // to fail.
    auto done = FileComplete(*f, *root);
    out += Sprintf("  %s v%d: %s%s\n      %s\n", what, VersionOf(*f), state,
                   done && *done ? " (complete)" : "", Summary(*f));
  };
  line(s.next_root, "root", std::nullopt, "");
  line(s.engine, "engine targets", std::nullopt, "");
  if (s.rollout_plan) {
    // line takes a PlannedFile, so the version and expiry are copied out of the rollout's plan.
    // Its share shows only once the file exists and Summary can read it.
    line(s.rollout, "rollout", PlannedFile{s.rollout_plan->version, s.rollout_plan->expires},
         "engine targets");
  }
  line(s.snapshot, "snapshot", s.snapshot_plan, "engine targets");
  line(s.timestamp, "timestamp", s.timestamp_plan, "snapshot");
  return out;
}

// Looks for stage.json alone. A folder with only pending objects, as a publish stopped part-way
// leaves, passes, so publishing into it again can use them.
Status CheckNewStage(std::string_view dir) {
  if (platform::FileExists(StagePath(dir, kStageFile))) {
    return Fail(
        Errorf("%s already holds a staged change; commit it (kvtstore commit) or discard "
               "it (kvtstore stage -discard %s) first",
               dir, dir));
  }
  return {};
}

// Saves a stage, with replace set when the folder already holds one that is to be updated, as
// after signing. Without replace, a folder that already has a stage.json is refused before
// anything is written.
Status WriteStage(std::string_view dir, const Staged& s, bool replace) {
  if (!replace) TRY(CheckNewStage(dir));
  TRY(platform::MakeDirs(dir));
  if (!s.root_file.empty()) TRY(platform::WriteAtomic(StagePath(dir, kRootFile), s.root_file));
  const std::pair<const std::optional<Signed>*, const char*> files[] = {
      {&s.engine, kEngineFile},
      {&s.snapshot, kSnapshotFile},
      {&s.timestamp, kTimestampFile},
      {&s.next_root, kNextRootFile},
      {&s.rollout, kRolloutFile}};
  for (const auto& [file, name] : files) {
    if (!file->has_value()) continue;
    TRY_ASSIGN(const std::string bytes, (*file)->Bytes());
    TRY(platform::WriteAtomic(StagePath(dir, name), bytes));
  }
  // An empty string stands for a copy the stage does not have, and ReadStage leaves the string
  // empty when the file is absent.
  for (const auto& [data, name] : {std::pair{&s.store_timestamp_file, kStoreTimestampFile},
                                   std::pair{&s.store_snapshot_file, kStoreSnapshotFile}}) {
    if (!data->empty()) TRY(platform::WriteAtomic(StagePath(dir, name), *data));
  }
  if (s.patch_index) TRY(platform::WriteAtomic(StagePath(dir, kPatchIndexFile), *s.patch_index));
  nlohmann::json j = {{"kind", KindName(s.kind)},
                      {"snapshot", PlanJson(s.snapshot_plan)},
                      {"timestamp", PlanJson(s.timestamp_plan)}};
  // The key is left out when no rollout is planned, whereas the other two plans are written as
  // null. ReadStage takes a missing key and a null alike.
  if (s.rollout_plan) {
    const PlannedRollout& r = *s.rollout_plan;
    j["rollout"] = {{"version", r.version},
                    {"expires", r.expires},
                    {"share", r.share},
                    {"fallback", RefJson(r.fallback)}};
  }
  // Written last: a stage without it is not a stage, so a write cut short
  // is never read as one.
  return platform::WriteAtomic(StagePath(dir, kStageFile), j.dump(2) + "\n");
}

// Loads what WriteStage saved. It checks that each file parses but counts no signatures and
// compares nothing with the store; signing and committing do that.
Result<Staged> ReadStage(std::string_view dir) {
  auto text = platform::ReadFile(StagePath(dir, kStageFile));
  if (!text) {
    return Fail(Errorf("%s is not a stage (it has no %s; kvtstore publish, timestamp and "
                       "rotate-root make one with -stage)",
                       dir, kStageFile));
  }
  Staged s;
  // The try covers the parse and every typed read below, including those in PlanFrom and RefFrom,
  // so a malformed stage.json becomes an error with its path.
  try {
    const nlohmann::json j = nlohmann::json::parse(*text);
    const std::string kind = j.at("kind").get<std::string>();
    if (kind == "init") {
      s.kind = StageKind::kInit;
    } else if (kind == "publish") {
      s.kind = StageKind::kPublish;
    } else if (kind == "timestamp") {
      s.kind = StageKind::kTimestamp;
    } else if (kind == "rotate-root") {
      s.kind = StageKind::kRotateRoot;
    } else {
      return Fail(Errorf("%s: unknown kind %q", StagePath(dir, kStageFile), kind));
    }
    s.snapshot_plan = PlanFrom(j.value("snapshot", nlohmann::json()));
    s.timestamp_plan = PlanFrom(j.value("timestamp", nlohmann::json()));
    // The default is null, so a stage without the key skips this block. When the object is there,
    // all four fields are required, the fallback included, even if it names no release.
    if (const nlohmann::json r = j.value("rollout", nlohmann::json()); r.is_object()) {
      PlannedRollout plan{r.at("version").get<uint32_t>(), r.at("expires").get<int64_t>(),
                          r.at("share").get<uint32_t>(), {}};
      auto fallback = RefFrom(r.at("fallback"));
      if (!fallback) return Fail(Wrap(StagePath(dir, kStageFile), fallback.error()));
      plan.fallback = *fallback;
      s.rollout_plan = plan;
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("%s: %s", StagePath(dir, kStageFile), e.what()));
  }
  // Every other kind is judged by the store's root, so its copy has to be there and a failed read
  // ends the load. An init stage brings its own root.
  if (s.kind != StageKind::kInit) {
    TRY_ASSIGN(s.root_file, platform::ReadFile(StagePath(dir, kRootFile)));
  }
  TRY_ASSIGN(s.engine, ReadStaged(dir, kEngineFile, Role::kEngineTargets));
  TRY_ASSIGN(s.snapshot, ReadStaged(dir, kSnapshotFile, Role::kSnapshot));
  TRY_ASSIGN(s.timestamp, ReadStaged(dir, kTimestampFile, Role::kTimestamp));
  TRY_ASSIGN(s.next_root, ReadStaged(dir, kNextRootFile, Role::kRoot));
  TRY_ASSIGN(s.rollout, ReadStaged(dir, kRolloutFile, Role::kRollout));
  for (const auto& [data, name] : {std::pair{&s.store_timestamp_file, kStoreTimestampFile},
                                   std::pair{&s.store_snapshot_file, kStoreSnapshotFile}}) {
    if (platform::FileExists(StagePath(dir, name))) {
      TRY_ASSIGN(*data, platform::ReadFile(StagePath(dir, name)));
    }
  }
  // Kept as the text it was written as. CommitPublish parses it to check the version and then
  // stores these same bytes.
  if (platform::FileExists(StagePath(dir, kPatchIndexFile))) {
    TRY_ASSIGN(s.patch_index, platform::ReadFile(StagePath(dir, kPatchIndexFile)));
  }
  // Only the path is noted, and only if the folder exists; CommitPublish hands it to PlanPending,
  // which works out what is to be taken from it.
  if (platform::IsDir(PendingFolder(dir))) s.pending = PendingFolder(dir);
  return s;
}

namespace {

// The stage's own files, stage.json last: a removal stopped part-way
// leaves a folder that is still a stage, to be removed again.
constexpr const char* kOwnFiles[] = {
    kRootFile,           kEngineFile,        kSnapshotFile,   kTimestampFile, kNextRootFile,
    kStoreTimestampFile, kStoreSnapshotFile, kPatchIndexFile, kRolloutFile,   kStageFile};

}  // namespace

Status RemoveStage(std::string_view dir) {
  // The pending objects go while stage.json is still there, so a removal cut short here can be
  // repeated through DiscardStage.
  TRY(platform::RemoveAll(PendingFolder(dir)));
  for (const char* name : kOwnFiles) {
    const std::string path = StagePath(dir, name);
    if (platform::FileExists(path)) TRY(platform::RemoveFile(path));
  }
  // The folder goes only if nothing is left in it, so files that are not the stage's own keep it
  // in place. A listing that failed is not read as empty. The result is ignored because the stage
  // itself is already gone.
  const platform::DirListing left = platform::ListDir(dir);
  if (!left.error && left.names.empty()) (void)platform::RemoveAll(dir);
  return {};
}

Result<Discarded> DiscardStage(std::string_view dir) {
  const std::string stage_file = StagePath(dir, kStageFile);
  if (!platform::FileExists(stage_file)) {
    std::string why = Sprintf("%s is not a stage (it has no %s); nothing removed", dir, kStageFile);
    if (platform::IsDir(PendingFolder(dir))) {
      why += Sprintf(
          ". Its %s folder is what a staged publish stopped part-way left: publishing "
          "with -stage %s again uses its objects, or remove the folder by hand",
          kPendingFolder, dir);
    }
    return Fail(Error(why));
  }
  // Only a stage.json as WriteStage writes it marks a stage: a file of that
  // name that someone else wrote does not make a folder removable.
  TRY_ASSIGN(const std::string text, platform::ReadFile(stage_file));
  // Parsing with exceptions turned off gives a value that is not an object when the text is
  // malformed, so the test below catches that case too.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string()) {
    return Fail(Errorf("%s is not the stage.json of a stage; nothing removed", stage_file));
  }
  // Counted before the removal, since afterwards nothing is left to count.
  Discarded out;
  if (platform::IsDir(PendingFolder(dir))) {
    out.pending_files = static_cast<int64_t>(platform::WalkFiles(PendingFolder(dir)).size());
  }
  for (const char* name : kOwnFiles) {
    if (platform::FileExists(StagePath(dir, name))) ++out.stage_files;
  }
  TRY(RemoveStage(dir));
  // RemoveStage keeps a folder that holds other files and does not report it, so the outcome is
  // read from the disk.
  out.folder_removed = !platform::FileExists(dir);
  return out;
}

namespace {

// Whether the store already serves the staged change: its last write, the
// one that makes it visible, holds the staged bytes. A commit that got
// that far and stopped before removing the stage is then done, not
// refused as a store that moved on.
bool AlreadyCommitted(StoreWriter& store, const Staged& s) {
  // A file that cannot be read or serialized counts as different. The commit then goes on to its
  // ordinary checks, which report what is wrong.
  const auto same = [&](const std::optional<Signed>& file, std::string_view rel) {
    if (!file) return false;
    const auto bytes = file->Bytes();
    const auto there = store.Read(rel);
    return bytes && there && *bytes == *there;
  };
  switch (s.kind) {
    case StageKind::kInit:
      return same(s.next_root, "root/1.kvtm");
    case StageKind::kRotateRoot: {
      if (!s.next_root) return false;
      const auto next = ParseRoot(s.next_root->body);
      return next && same(s.next_root, Sprintf("root/%d.kvtm", next->version));
    }
    case StageKind::kPublish:
    case StageKind::kTimestamp:
      // Comparing this one file is enough: the timestamp pins the snapshot by hash, and the
      // snapshot pins the engine targets.
      return same(s.timestamp, "timestamp.kvtm");
  }
  return false;
}

Result<Committed> Commit(StoreWriter& store, const Staged& s, const SignPolicy& policy,
                         bool prepared) {
  // Comes before the checks on versions and expiry, which a repeated commit would fail: its own
  // timestamp is already the store's current one. A prepared change skips this because it was made
  // against the present store and has not been written before.
  if (!prepared && AlreadyCommitted(store, s)) {
    Committed done;
    done.already = true;
    return done;
  }
  // Handled before LoadStore, because a store that is being created has no root to load yet.
  if (s.kind == StageKind::kInit) {
    TRY_ASSIGN(Committed out, CommitFirstRoot(store, s, policy));
    // The new store gets its lock file now, with its anchor, rather than
    // from the first command that changes it, which might be refused and
    // should leave the store as it found it.
    (void)store.Lock({});
    return out;
  }
  // Read afresh for every commit, so the checks below see the store as it is now and not as it was
  // at staging.
  TRY_ASSIGN(const StoreState st, LoadStore(store));
  TRY_ASSIGN(const Root staged_root, StagedRoot(s));
  // The whole root is compared, not just its version. StageComplete counts signatures under the
  // staged root, so its answer holds for the store only when the two are the same.
  if (staged_root != st.root) {
    return Fail(Moved(prepared,
                      Errorf("the store's newest root is v%d, not the root v%d this change was "
                             "made under",
                             st.root.version, staged_root.version)));
  }
  // Counted again here whatever earlier steps reported, because the files in a stage folder can
  // change between signing and commit.
  TRY_ASSIGN(const bool complete, StageComplete(s));
  if (!complete) {
    return Fail(Errorf("the stage still needs signatures (kvtstore sign adds them):\n%s",
                       DescribeStage(s)));
  }
  // A rotation is the way out of an expired root; everything else needs
  // the store's root in force.
  if (s.kind != StageKind::kRotateRoot) TRY(CheckRootInForce(st.root, policy.now));
  Committed out;
  switch (s.kind) {
    case StageKind::kPublish:
      TRY(CommitPublish(store, st, s, policy, prepared, out));
      break;
    case StageKind::kTimestamp:
      TRY(CommitTimestamp(store, st, s, policy, out));
      break;
    case StageKind::kRotateRoot:
      TRY(CommitRoot(store, st, s, policy, out));
      break;
    case StageKind::kInit:  // committed above, before a store exists
      break;
  }
  return out;
}

}  // namespace

// Wraps a folder path as a store and goes on to the overload below, so both follow the same path.
Result<Committed> CommitStaged(std::string_view folder, const Staged& s, const SignPolicy& policy,
                               const std::function<void()>& on_lock_wait) {
  FolderStore store{std::string(folder)};
  return CommitStaged(store, s, policy, on_lock_wait);
}

Result<Committed> CommitStaged(StoreWriter& store, const Staged& s, const SignPolicy& policy,
                               const std::function<void()>& on_lock_wait) {
  // Taken before the store is read and held until this function returns, so the state that Commit
  // checks is the state it writes to.
  TRY_ASSIGN(const std::unique_ptr<StoreLock> lock, store.Lock(on_lock_wait));
  // Runs under the lock, when no other holder can be part-way through a write.
  TRY(store.RemoveLeftovers());
  return Commit(store, s, policy, false);
}

// Takes no lock and clears no leftovers: the caller must already hold the store's lock, from
// before it read the state the change was made from. Passing true also words a mismatch as a
// change during preparation, to be run again.
Result<Committed> CommitPrepared(StoreWriter& store, const Staged& s, const SignPolicy& policy) {
  return Commit(store, s, policy, true);
}

}  // namespace kvt::publish
