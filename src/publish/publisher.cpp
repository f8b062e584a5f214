#include "publish/publisher.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include "base/duration.h"
#include "base/format.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "release/content_address.h"
#include "release/envelope.h"
#include "release/file_ref.h"
#include "release/key_id.h"
#include "release/signatures.h"
#include "release/snapshot.h"
#include "release/write_atomic.h"
#include "publish/publish_progress.h"
#include "publish/store_state.h"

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
  return Errorf("root v%d requires %d valid %s signatures, but %d usable %s keys were given",
                root.version, root.roles.at(role).threshold, RoleString(role), usable,
                RoleString(role));
}

// Checks, before anything is written, that keys can sign a file of role
// that root accepts: each key belongs to the role, and enough of them.
Status CheckSigners(const Root& root, Role role, const std::vector<SigningKey>& keys) {
  const auto it = root.roles.find(role);
  if (it == root.roles.end())
    return Fail(Errorf("root v%d has no %s role", root.version, RoleString(role)));
  for (const SigningKey& k : keys) {
    if (!it->second.Authorizes(k.key_id) || !root.FindKey(k.key_id)) {
      return Fail(Errorf("key %s is not among the %s keys of root v%d", Hex(k.key_id),
                         RoleString(role), root.version));
    }
  }
  const int usable = CountUsable(root, role, keys);
  if (usable < it->second.threshold) return Fail(TooFewSigners(root, role, usable));
  return {};
}

// The file of body signed once by each distinct key, checked against root
// exactly as a client will check it.
Result<std::string> SignFile(Role role, std::string body, const std::vector<SigningKey>& keys,
                             const Root& root) {
  std::vector<SigningKey> distinct;
  for (const SigningKey& k : keys) {
    if (std::none_of(distinct.begin(), distinct.end(),
                     [&](const SigningKey& d) { return d.key_id == k.key_id; })) {
      distinct.push_back(k);
    }
  }
  TRY_ASSIGN(const Signed env, SignEnvelope(role, std::move(body), distinct));
  TRY(RequireThreshold(env, root, role));
  return env.Bytes();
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

Status PutFile(std::string_view store, std::string_view rel, std::string_view data) {
  return WriteAtomic(StorePath(store, rel), data);
}

// Stores a pinned metadata file under its content address; returns its pin.
Result<FileRef> PutPinned(std::string_view store, const std::string& file, uint32_t version) {
  const FileRef ref{Sha256Sum(file), static_cast<uint32_t>(file.size()), version};
  const std::string rel = MetaPath(ref.hash);
  if (!platform::FileExists(StorePath(store, rel))) TRY(PutFile(store, rel, file));
  return ref;
}

}  // namespace

Result<int64_t> ParseExpiry(std::string_view text, int64_t now) {
  if (text.starts_with("@")) {
    int64_t at = 0;
    const auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), at);
    if (ec != std::errc() || end != text.data() + text.size() || text.size() == 1) {
      return Fail(
          Errorf("expiry %q: want a duration such as 720h or @ and seconds since 1970", text));
    }
    return at;
  }
  auto d = ParseDuration(text);
  if (!d) return Fail(Wrap(Sprintf("expiry %q", text), d.error()));
  return now + std::chrono::floor<std::chrono::seconds>(*d).count();
}

Result<Root> InitStore(const InitOptions& opt) {
  if (platform::FileExists(StorePath(opt.store, "root/1.kvtm"))) {
    return Fail(
        Errorf("%s already has root/1.kvtm; kvtstore rotate-root makes the next root", opt.store));
  }
  Root root;
  root.version = 1;
  root.expires = opt.expires;
  for (const Role role : kStoreRoles) {
    const auto it = opt.roles.find(role);
    Grant(root, role, it == opt.roles.end() ? KeySet{} : it->second);
  }
  TRY(CheckRoot(root));
  TRY(CheckSigners(root, Role::kRoot, opt.signers));
  TRY_ASSIGN(std::string body, root.Bytes());
  TRY_ASSIGN(const std::string file, SignFile(Role::kRoot, std::move(body), opt.signers, root));
  TRY(PutFile(opt.store, "root/1.kvtm", file));
  return root;
}

Result<Published> Publish(const PublishOptions& opt) {
  TRY_ASSIGN(const StoreState st, LoadStore(opt.store));
  TRY(CheckSigners(st.root, Role::kEngineTargets, opt.targets_keys));
  TRY(CheckSigners(st.root, Role::kSnapshot, opt.snapshot_keys));
  TRY(CheckSigners(st.root, Role::kTimestamp, opt.timestamp_keys));

  if (opt.components.empty()) return Fail(Error("publish needs at least one component"));
  std::set<std::string> names;
  for (const ComponentSource& src : opt.components) {
    if (!names.insert(src.name).second)
      return Fail(Errorf("component %s is given twice", src.name));
  }
  PublishProgress progress(opt.show_progress);
  TRY_ASSIGN(const std::vector<ScannedComponent> scanned,
             ScanComponents(opt.components, &progress));

  // Everything given has passed its checks: from here on the store changes,
  // objects first, since nothing refers to them until the timestamp does.
  Published out;
  Engine& engine = out.engine;
  engine.version = opt.version.value_or(st.engine ? st.engine->version + 1 : 1);
  engine.expires = opt.expires;
  engine.build_id = opt.build_id.empty() ? Sprintf("build-%d", engine.version) : opt.build_id;
  engine.channel = opt.channel;
  TRY_ASSIGN(engine.components, PutObjects(opt.store, scanned, st.engine ? &*st.engine : nullptr,
                                           out.objects, &progress));
  TRY_ASSIGN(std::string engine_body, engine.Bytes());
  // The content rules are the bootstrapper's to enforce; refuse a release
  // it would refuse before pointing the timestamp at it.
  TRY(ParseEngine(engine_body));
  TRY_ASSIGN(const std::string engine_file,
             SignFile(Role::kEngineTargets, std::move(engine_body), opt.targets_keys, st.root));

  Snapshot snapshot;
  snapshot.version = st.snapshot ? st.snapshot->version + 1 : 1;
  snapshot.expires = opt.expires;
  TRY_ASSIGN(snapshot.targets, PutPinned(opt.store, engine_file, engine.version));
  TRY_ASSIGN(std::string snapshot_body, snapshot.Bytes());
  TRY_ASSIGN(const std::string snapshot_file,
             SignFile(Role::kSnapshot, std::move(snapshot_body), opt.snapshot_keys, st.root));

  Timestamp timestamp;
  timestamp.version = st.timestamp ? st.timestamp->version + 1 : 1;
  timestamp.expires = opt.timestamp_expires;
  TRY_ASSIGN(timestamp.snapshot, PutPinned(opt.store, snapshot_file, snapshot.version));
  TRY_ASSIGN(std::string timestamp_body, timestamp.Bytes());
  TRY_ASSIGN(const std::string timestamp_file,
             SignFile(Role::kTimestamp, std::move(timestamp_body), opt.timestamp_keys, st.root));
  TRY(PutFile(opt.store, "timestamp.kvtm", timestamp_file));

  out.snapshot_version = snapshot.version;
  out.timestamp_version = timestamp.version;
  return out;
}

Result<Root> RotateRoot(const RotateOptions& opt) {
  TRY_ASSIGN(const StoreState st, LoadStore(opt.store));
  const Root& old = st.root;
  Root next = old;
  next.version = old.version + 1;
  next.expires = opt.expires;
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
  for (const Root* r : {&old, static_cast<const Root*>(&next)}) {
    const int usable = CountUsable(*r, Role::kRoot, opt.signers);
    if (usable < r->roles.at(Role::kRoot).threshold)
      return Fail(TooFewSigners(*r, Role::kRoot, usable));
  }
  TRY_ASSIGN(std::string body, next.Bytes());
  TRY_ASSIGN(const std::string file, SignFile(Role::kRoot, std::move(body), opt.signers, next));
  TRY_ASSIGN(const Signed env, ParseSigned(file, Role::kRoot));
  TRY(RequireThreshold(env, old, Role::kRoot));

  const std::string rel = Sprintf("root/%d.kvtm", next.version);
  TRY(PutFile(opt.store, rel, file));
  return next;
}

Result<Timestamp> ResignTimestamp(const TimestampOptions& opt) {
  TRY_ASSIGN(const StoreState st, LoadStore(opt.store));
  if (!st.timestamp)
    return Fail(Errorf("%s has no release yet; kvtstore publish makes one", opt.store));
  TRY(CheckSigners(st.root, Role::kTimestamp, opt.keys));
  Timestamp t = *st.timestamp;
  t.version += 1;
  t.expires = opt.expires;
  TRY_ASSIGN(std::string body, t.Bytes());
  TRY_ASSIGN(const std::string file,
             SignFile(Role::kTimestamp, std::move(body), opt.keys, st.root));
  TRY(PutFile(opt.store, "timestamp.kvtm", file));
  return t;
}

}  // namespace kvt::publish
