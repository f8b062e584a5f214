// The store publisher's operations: set up a store, publish a release,
// rotate the root keys, re-sign the timestamp. Each one checks everything it
// was given (keys against the roles of the newest root, component folders,
// names and paths) before it writes anything, so bad input leaves the store
// as it was. What it writes goes through a temporary file and a rename, in
// the order clients can follow safely: objects, then the engine targets and
// the snapshot under their content addresses, the timestamp last.
// Single-threaded; one publisher per store at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "publish/objects.h"
#include "release/engine.h"
#include "release/role.h"
#include "release/root.h"
#include "release/signer.h"
#include "release/timestamp.h"

namespace kvt::publish {

// The roles a store's root must define, in the order they are printed.
inline constexpr Role kStoreRoles[] = {Role::kRoot, Role::kTimestamp, Role::kSnapshot,
                                       Role::kEngineTargets};

// The keys a root grants one role.
struct KeySet {
  std::vector<Bytes32> public_keys;
  uint8_t threshold = 1;
};

struct InitOptions {
  std::string store;
  std::map<Role, KeySet> roles;     // all four of kStoreRoles
  std::vector<SigningKey> signers;  // a threshold of the root keys
  int64_t expires = 0;              // of root v1, seconds since 1970
};

// Writes root/1.kvtm, the store's trust anchor. Refuses a folder that
// already has one.
Result<Root> InitStore(const InitOptions& opt);

struct PublishOptions {
  std::string store;
  std::vector<ComponentSource> components;
  std::string build_id;  // empty: "build-<version>"
  std::string channel = "stable";
  std::optional<uint32_t> version;  // of the engine targets; default: current + 1
  std::vector<SigningKey> targets_keys, snapshot_keys, timestamp_keys;
  int64_t expires = 0;  // of the engine targets and the snapshot
  int64_t timestamp_expires = 0;
  bool show_progress = false;  // draw a progress line on standard error
};

struct Published {
  Engine engine;
  uint32_t snapshot_version = 0;
  uint32_t timestamp_version = 0;
  ObjectCounts objects;
};

// A new release: the objects of every component, engine targets with the
// next version, a snapshot pinning them and a timestamp pinning that.
Result<Published> Publish(const PublishOptions& opt);

struct RotateOptions {
  std::string store;
  std::map<Role, KeySet> changes;   // roles given new keys; the others keep theirs
  std::vector<SigningKey> signers;  // a threshold of the old and of the new root keys
  int64_t expires = 0;
};

// Writes root/<N+1>.kvtm after the newest root N.
Result<Root> RotateRoot(const RotateOptions& opt);

struct TimestampOptions {
  std::string store;
  std::vector<SigningKey> keys;
  int64_t expires = 0;
};

// The current timestamp again with the next version and a new expiry, so
// clients keep accepting an unchanged release.
Result<Timestamp> ResignTimestamp(const TimestampOptions& opt);

// An expiry given as a duration from now ("720h", "90m") or, with a leading
// "@", as seconds since 1970 ("@1800000000").
Result<int64_t> ParseExpiry(std::string_view text, int64_t now);

}  // namespace kvt::publish
