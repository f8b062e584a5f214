#include "release/updater.h"

#include <chrono>
#include <cstdio>

#include "base/calendar.h"
#include "base/format.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/write_atomic.h"
#include "release/content_address.h"
#include "release/envelope.h"
#include "release/pending_fetch.h"
#include "release/signatures.h"

namespace kvt {
namespace {

constexpr std::string_view kTimestampFile = "timestamp.kvtm";
constexpr std::string_view kSnapshotFile = "snapshot.kvtm";
constexpr std::string_view kEngineFile = "engine.kvtm";

// One role's key set, or the empty set a root without that role stands for.
RoleKeys KeysOf(const Root& root, Role role) {
  const auto it = root.roles.find(role);
  return it == root.roles.end() ? RoleKeys{} : it->second;
}

bool KeysChanged(const Root& current, const Root& next, Role role) {
  return !KeysOf(current, role).Equal(KeysOf(next, role));
}

}  // namespace

std::string PrintedExpiry(int64_t unix_seconds) {
  const CivilTime d = CivilFromUnix(unix_seconds);
  const int64_t abs_year = d.year < 0 ? -d.year : d.year;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s%04lld-%02d-%02d %02d:%02d:%02d +0000 UTC", d.year < 0 ? "-" : "",
                static_cast<long long>(abs_year), d.month, d.day, d.hour, d.minute, d.second);
  return buf;
}

Error RollbackErr(std::string_view what, uint32_t version, uint32_t trusted) {
  return SecErr(Failure::kRollback, "rollback rejected: %s version %d is older than trusted %d",
                what, version, trusted);
}

void AcceptedEngine::Keep(const Bytes32& file_hash, Root root, Engine engine) {
  std::lock_guard lock(mu_);
  file_hash_ = file_hash;
  root_ = std::move(root);
  engine_ = std::move(engine);
}

std::optional<Engine> AcceptedEngine::Take(const Bytes32& file_hash, const Root& root) {
  std::lock_guard lock(mu_);
  std::optional<Engine> out;
  if (engine_ && file_hash_ == file_hash && root_ == root) out = std::move(engine_);
  engine_.reset();
  return out;
}

int64_t Updater::NowSeconds() const {
  const SystemTime t = now ? now() : std::chrono::system_clock::now();
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Status Updater::Save(std::string_view name, std::string_view data) const {
  const std::string path = platform::JoinPath({dir, platform::FromSlash(name)});
  // Most refreshes find the store unchanged; rewriting an identical copy
  // would only cost a flush and a rename per file on every command.
  if (const auto saved = platform::ReadFile(path); saved && *saved == data) return {};
  return platform::WriteAtomic(path, data);
}

std::optional<std::string> Updater::LoadBody(std::string_view name, Role role) const {
  auto data = platform::ReadFile(platform::JoinPath({dir, platform::FromSlash(name)}));
  if (!data) return std::nullopt;
  auto s = ParseSigned(*data, role);
  if (!s) return std::nullopt;
  return std::move(s->body);
}

std::optional<Timestamp> Updater::LoadTimestamp() const {
  const auto body = LoadBody(kTimestampFile, Role::kTimestamp);
  if (!body) return std::nullopt;
  auto t = ParseTimestamp(*body);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<Snapshot> Updater::LoadSnapshot() const {
  const auto body = LoadBody(kSnapshotFile, Role::kSnapshot);
  if (!body) return std::nullopt;
  auto s = ParseSnapshot(*body);
  if (!s) return std::nullopt;
  return *s;
}

std::optional<Engine> Updater::LoadEngine() const {
  const auto body = LoadBody(kEngineFile, Role::kEngineTargets);
  if (!body) return std::nullopt;
  auto e = ParseEngine(*body);
  if (!e) return std::nullopt;
  return std::move(*e);
}

Result<std::string> Updater::FetchPinned(const Context& ctx, std::string_view what,
                                         const FileRef& ref) const {
  return FetchPinned(ctx, what, ref, nullptr);
}

Result<std::string> Updater::FetchPinned(const Context& ctx, std::string_view what,
                                         const FileRef& ref, PendingFetch* ahead) const {
  if (ref.length == 0 || ref.length > kMaxPinnedFileSize) {
    return Fail(
        SecErr(Failure::kLengthMismatch, "pinned %s length %d is out of range", what, ref.length));
  }
  const std::string path = MetaPath(ref.hash);
  const bool asked =
      ahead != nullptr && ahead->rel_path() == path && ahead->max_bytes() == ref.length;
  TRY_ASSIGN(Fetched got, asked ? ahead->Take() : store->Fetch(ctx, path, ref.length));
  if (!got.found) return Fail(Errorf("the store is missing %s %s", what, Hex(ref.hash)));
  if (got.data.size() != ref.length) {
    return Fail(SecErr(Failure::kLengthMismatch, "%s length %d != pinned %d", what, got.data.size(),
                       ref.length));
  }
  if (Sha256Sum(got.data) != ref.hash) {
    return Fail(SecErr(Failure::kHashMismatch, "%s hash does not match the pinned hash", what));
  }
  return std::move(got.data);
}

std::optional<std::string> Updater::KeptPinned(std::string_view name, const FileRef& ref) const {
  // An out-of-range pin is refused by FetchPinned with its own error.
  if (ref.length == 0 || ref.length > kMaxPinnedFileSize) return std::nullopt;
  auto kept = platform::ReadFile(platform::JoinPath({dir, platform::FromSlash(name)}));
  if (!kept || kept->size() != ref.length || Sha256Sum(*kept) != ref.hash) return std::nullopt;
  return std::move(*kept);
}

Updater::Pinned Updater::LookAhead(const Context& ctx, std::string_view name,
                                   const std::optional<FileRef>& ref,
                                   const std::shared_ptr<Next>& next) const {
  Pinned out;
  if (!ref) return out;
  // Read while the file that pins it is still unchecked: the copy saved as
  // name is not touched before it is taken, so it reads the same here as
  // it would there, and it is checked there like a download.
  out.kept = KeptPinned(name, *ref);
  // A pin out of range is never asked for: FetchPinned refuses it first.
  if (out.kept || !store->FetchesAtOnce() || ref->length == 0 || ref->length > kMaxPinnedFileSize) {
    return out;
  }
  PendingFetch::Call call = [this](const Context& c, std::string_view rel, int64_t max) {
    return store->Fetch(c, rel, max);
  };
  if (next) {
    // The engine targets' pin is in the snapshot's body: read there, before
    // the snapshot is checked, their fetch need not wait for the checks and
    // the saving of the timestamp and the snapshot. The pin read here is
    // taken only when it is the one the checked snapshot carries.
    call = [this, next](const Context& c, std::string_view rel, int64_t max) {
      Result<Fetched> got = store->Fetch(c, rel, max);
      if (!got || !got->found || static_cast<int64_t>(got->data.size()) != max) return got;
      const auto env = ParseSigned(got->data, Role::kSnapshot);
      if (!env) return got;
      const auto body = ParseSnapshot(env->body);
      if (!body) return got;
      next->ref = body->targets;
      next->engine = LookAhead(c, kEngineFile, body->targets);
      return got;
    };
  }
  out.ahead = std::make_unique<PendingFetch>(std::move(call), ctx, MetaPath(ref->hash),
                                             static_cast<int64_t>(ref->length));
  return out;
}

Result<Trusted> Updater::Refresh(const Context& ctx) const {
  if (store == nullptr) return Fail(Error("trust refresh: no engine store"));
  const int64_t now_s = NowSeconds();
  int64_t fetched = 0;
  const bool at_once = store->FetchesAtOnce();

  TRY(platform::MakeDirs(platform::JoinPath({dir, "roots"})));

  TRY_ASSIGN(const Signed anchor_env, ParseSigned(anchor, Role::kRoot));
  TRY_ASSIGN(Root current, ParseRoot(anchor_env.body));
  TRY(RequireThreshold(anchor_env, current, Role::kRoot));

  // Against an unchanged store the lookup of the next root finds nothing,
  // and the timestamp comes next: it is asked for beside each lookup, and
  // taken only when that lookup ends the chain. Asked for once the root
  // before was accepted, it is the file a fetch after the walk would get;
  // beside a lookup that finds a root it is given up, so a timestamp is
  // never taken from before the final root.
  std::optional<PendingFetch> timestamp_ahead;
  for (int step = 0; step < kMaxRootSteps; ++step) {
    const uint32_t n = current.version + 1;  // wraps like the u32 it is
    const std::string file_name = Sprintf("%d.kvtm", n);
    const std::string local_name = "roots/" + file_name;

    std::string data;
    bool from_store = false;
    if (auto local =
            platform::ReadFile(platform::JoinPath({dir, platform::FromSlash(local_name)}))) {
      data = std::move(*local);
    } else {
      if (at_once) {
        timestamp_ahead.emplace(*store, ctx, std::string(kTimestampFile), kMaxTimestampFileSize);
      }
      TRY_ASSIGN(Fetched got, store->Fetch(ctx, "root/" + file_name, kMaxRootFileSize));
      if (!got.found) break;
      timestamp_ahead.reset();
      fetched += static_cast<int64_t>(got.data.size());
      data = std::move(got.data);
      from_store = true;
    }

    // A saved copy is checked exactly like a fetched file: a copy damaged
    // on disk stops every refresh until it is removed, rather than being
    // silently replaced by whatever the store serves.
    TRY_ASSIGN(const Signed env, ParseSigned(data, Role::kRoot));
    TRY_ASSIGN(Root next, ParseRoot(env.body));
    TRY(RequireThreshold(env, current, Role::kRoot));
    TRY(RequireThreshold(env, next, Role::kRoot));
    if (next.version != n) {
      return Fail(
          SecErr(Failure::kRootChain, "root/%s carries version %d", file_name, next.version));
    }

    if (from_store) {
      // Only at the first acceptance: deleting on every walk through a
      // rotating root would leave nothing to compare against afterwards, and
      // a mirror could serve any older release the new keys ever signed.
      // Deleting before saving the root means a refresh cut short between
      // the two simply repeats the deletion next time. Failures (such as a
      // copy that is already gone) do not matter.
      if (KeysChanged(current, next, Role::kTimestamp) ||
          KeysChanged(current, next, Role::kSnapshot)) {
        (void)platform::RemoveFile(platform::JoinPath({dir, kTimestampFile}));
        (void)platform::RemoveFile(platform::JoinPath({dir, kSnapshotFile}));
      }
      if (KeysChanged(current, next, Role::kEngineTargets)) {
        (void)platform::RemoveFile(platform::JoinPath({dir, kEngineFile}));
      }
      TRY(Save(local_name, data));
    }
    current = std::move(next);
  }

  // Roots passed on the way may have expired; only the one that vouches for
  // everything below must be current.
  if (current.expires <= now_s) {
    return Fail(SecErr(Failure::kExpired, "root v%d expired at %s", current.version,
                       PrintedExpiry(current.expires)));
  }

  // Timestamp. Each file's rollback test precedes its expiry test, and each
  // accepted file is saved before the next one is taken, so a refresh that
  // fails further down keeps what it already accepted. The next file is
  // asked for as soon as its pin can be read, ahead of those checks; its
  // answer, a failure included, counts only once they passed.
  TRY_ASSIGN(Fetched ts_file, timestamp_ahead
                                  ? timestamp_ahead->Take()
                                  : store->Fetch(ctx, kTimestampFile, kMaxTimestampFileSize));
  timestamp_ahead.reset();
  if (!ts_file.found) return Fail(Error("the store has no timestamp.kvtm"));
  fetched += static_cast<int64_t>(ts_file.data.size());
  TRY_ASSIGN(const Signed ts_env, ParseSigned(ts_file.data, Role::kTimestamp));
  Result<Timestamp> ts_body = ParseTimestamp(ts_env.body);
  // An unchanged store pins the very files saved last time; a copy that
  // hashes as the pin says is those bytes, and goes through every check
  // below exactly as a download would.
  const auto after_snapshot = std::make_shared<Next>();
  Pinned snap_source =
      LookAhead(ctx, kSnapshotFile,
                ts_body ? std::optional<FileRef>(ts_body->snapshot) : std::nullopt, after_snapshot);
  TRY(RequireThreshold(ts_env, current, Role::kTimestamp));
  TRY_ASSIGN(const Timestamp timestamp, std::move(ts_body));
  if (const auto saved = LoadTimestamp()) {
    if (timestamp.version < saved->version) {
      return Fail(RollbackErr("timestamp", timestamp.version, saved->version));
    }
    if (timestamp.snapshot.version < saved->snapshot.version) {
      return Fail(RollbackErr("snapshot (via timestamp)", timestamp.snapshot.version,
                              saved->snapshot.version));
    }
  }
  if (timestamp.expires <= now_s) {
    return Fail(SecErr(Failure::kExpired,
                       "timestamp v%d expired at %s (freeze attack or stale mirror)",
                       timestamp.version, PrintedExpiry(timestamp.expires)));
  }
  // With a channel to check, what passed is saved only at the end (below).
  const bool save_as_accepted = channel.empty();
  if (save_as_accepted) TRY(Save(kTimestampFile, ts_file.data));

  // Snapshot.
  std::string snap_file;
  if (snap_source.kept) {
    snap_file = std::move(*snap_source.kept);
  } else {
    TRY_ASSIGN(snap_file,
               FetchPinned(ctx, "snapshot", timestamp.snapshot, snap_source.ahead.get()));
    fetched += static_cast<int64_t>(snap_file.size());
  }
  TRY_ASSIGN(const Signed snap_env, ParseSigned(snap_file, Role::kSnapshot));
  Result<Snapshot> snap_body = ParseSnapshot(snap_env.body);
  // The snapshot's own look-ahead (on its thread, over once its answer was
  // taken) may have asked for the engine targets already.
  Pinned engine_source;
  const bool looked_ahead = snap_source.ahead && snap_source.ahead->taken();
  if (looked_ahead && snap_body && after_snapshot->ref == snap_body->targets) {
    engine_source = std::move(after_snapshot->engine);
  } else {
    engine_source = LookAhead(
        ctx, kEngineFile, snap_body ? std::optional<FileRef>(snap_body->targets) : std::nullopt);
  }
  TRY(RequireThreshold(snap_env, current, Role::kSnapshot));
  TRY_ASSIGN(const Snapshot snapshot, std::move(snap_body));
  if (snapshot.version != timestamp.snapshot.version) {
    return Fail(SecErr(Failure::kHashMismatch, "snapshot version differs from the timestamp's"));
  }
  if (const auto saved = LoadSnapshot()) {
    if (snapshot.version < saved->version) {
      return Fail(RollbackErr("snapshot", snapshot.version, saved->version));
    }
    if (snapshot.targets.version < saved->targets.version) {
      return Fail(RollbackErr("engine targets (via snapshot)", snapshot.targets.version,
                              saved->targets.version));
    }
  }
  if (snapshot.expires <= now_s) {
    return Fail(SecErr(Failure::kExpired, "snapshot v%d expired", snapshot.version));
  }
  if (save_as_accepted) TRY(Save(kSnapshotFile, snap_file));

  // Engine targets.
  std::string engine_file;
  bool unchanged = false;
  if (engine_source.kept) {
    engine_file = std::move(*engine_source.kept);
    unchanged = true;
  } else {
    TRY_ASSIGN(engine_file,
               FetchPinned(ctx, "engine targets", snapshot.targets, engine_source.ahead.get()));
    fetched += static_cast<int64_t>(engine_file.size());
  }
  // Both pins were checked above: engine_file hashes as snapshot.targets.
  std::optional<Engine> kept_engine;
  if (accepted != nullptr) kept_engine = accepted->Take(snapshot.targets.hash, current);
  Engine engine;
  if (kept_engine) {
    engine = std::move(*kept_engine);
  } else {
    TRY_ASSIGN(const Signed engine_env, ParseSigned(engine_file, Role::kEngineTargets));
    TRY(RequireThreshold(engine_env, current, Role::kEngineTargets));
    TRY_ASSIGN(engine, ParseEngine(engine_env.body));
  }
  if (engine.version != snapshot.targets.version) {
    return Fail(
        SecErr(Failure::kHashMismatch, "engine targets version differs from the snapshot's"));
  }
  if (!channel.empty() && engine.channel != channel) {
    return Fail(SecErr(Failure::kHashMismatch, "engine targets v%d are for channel %q, not %q",
                       engine.version, engine.channel, channel));
  }
  // Usually the saved copy is the very file just fetched: parsing it again
  // (megabytes for a large release) could only give the same version.
  if (!unchanged) {
    const auto saved_bytes = platform::ReadFile(platform::JoinPath({dir, kEngineFile}));
    unchanged = saved_bytes && *saved_bytes == engine_file;
  }
  if (const auto saved = unchanged ? std::nullopt : LoadEngine()) {
    if (engine.version < saved->version) {
      return Fail(RollbackErr("engine targets", engine.version, saved->version));
    }
  }
  if (engine.expires <= now_s) {
    return Fail(SecErr(Failure::kExpired, "engine targets v%d expired", engine.version));
  }
  if (!save_as_accepted) {
    TRY(Save(kTimestampFile, ts_file.data));
    TRY(Save(kSnapshotFile, snap_file));
  }
  if (!unchanged) TRY(Save(kEngineFile, engine_file));

  return Trusted{
      .root = std::move(current),
      .timestamp = timestamp,
      .snapshot = snapshot,
      .engine = std::move(engine),
      .engine_bytes = std::move(engine_file),
      .fetched = fetched,
  };
}

}  // namespace kvt
