// The store publisher's operations: set up a store, publish a release,
// rotate the root keys, re-sign the timestamp. Each one checks everything it
// was given (keys against the roles of the newest root, component folders,
// names and paths, and the guard rails: versions, expiries, sizes) before
// it writes anything, so bad input leaves the store as it was. Each builds
// a staged change (stage.h), signs it with the keys given, and commits it
// into the store or writes it into a stage folder for more signatures.
// What reaches the store goes through its StoreWriter (each operation has a
// form for a store in a local folder, opt.store, and one for any store), in
// the order clients can follow safely: objects, then the engine targets and the
// snapshot under their content addresses, a new root, the timestamp last.
// Each operation that writes holds the store's lock from reading its state
// to its last write (StoreWriter::Lock), so publishers on one store take
// turns, and first clears away what killed ones left.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "publish/objects.h"
#include "publish/patches.h"
#include "publish/stage.h"
#include "publish/store_writer.h"
#include "publish/windows_signing.h"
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

// Where a change goes: straight into the store once the keys given meet
// every threshold, into a stage folder that gathers the other signatures
// (kvtstore sign, then kvtstore commit), or nowhere (a dry run, which still
// runs every check).
struct Target {
  std::string stage;     // a stage folder to write, or empty
  bool dry_run = false;  // check and describe only; write nothing
  int64_t now = 0;       // seconds since 1970; 0: the system clock
  // Called once when another publisher holds the store and this one waits
  // for it; may be empty.
  std::function<void()> on_lock_wait;
};

// What a change did, or would do.
struct Outcome {
  bool committed = false;                 // written into the store
  bool staged = false;                    // written into the stage folder
  std::vector<std::string> signed_lines;  // one per signature added
  std::string stage_status;               // DescribeStage, when staged
  int64_t leftovers_removed = 0;  // temporary files of killed publishers cleared away
};

struct InitOptions {
  std::string store;  // the store's folder, for the forms without a StoreWriter
  std::map<Role, KeySet> roles;     // all four of kStoreRoles
  std::vector<SigningKey> signers;  // a threshold of the root keys
  int64_t expires = 0;              // of root v1, seconds since 1970
  Target target;
};

struct Initialized {
  Root root;
  Outcome outcome;
};

// Writes root/1.kvtm, the store's trust anchor. Refuses a folder that
// already has one.
Result<Initialized> InitStore(const InitOptions& opt);
Result<Initialized> InitStore(StoreWriter& store, const InitOptions& opt);

struct PublishOptions {
  std::string store;
  std::vector<ComponentSource> components;
  std::vector<std::string> drop;  // components of the current release to leave out
  bool allow_unchanged = false;   // sign a new version even when nothing changed
  std::string build_id;           // empty: "build-<version>"
  // The release channel: empty for the store's top level, whose releases
  // keep its current label ("stable" for its first); a name C for channel
  // C, resolved by ResolveChannel (channel_store.h) and made when new.
  std::string channel;
  std::optional<uint32_t> version;  // of the engine targets; default: current + 1
  std::vector<SigningKey> targets_keys, snapshot_keys, timestamp_keys;
  int64_t expires = 0;  // of the engine targets and the snapshot
  int64_t timestamp_expires = 0;
  bool show_progress = false;  // draw a progress line on standard error
  // The engine targets versions to make binary patches from; absent: the
  // kDefaultPatchFromCount newest earlier releases; empty: none.
  std::optional<std::vector<uint32_t>> patch_from;
  MakePatchOptions patch_options;
  // The share of installs that take the release, in parts per million
  // (rollout.h); absent: every install. With one the engine targets list
  // kRolloutMarker and rollout/<version>.kvtm, expiring at rollout_expires,
  // gives the share; installs outside it keep the channel's current release.
  std::optional<uint32_t> rollout;
  int64_t rollout_expires = 0;
  // When set, the Windows executables of the components given are signed
  // (windows_signing.h) before they are hashed; kept components are not.
  std::optional<WindowsSigning> sign_windows;
  Target target;
};

// What a release wrote, or on a dry run would write: a dry run makes and
// counts every object and patch as the real run does, into no file.
struct Published {
  Engine engine;
  uint32_t snapshot_version = 0;
  uint32_t timestamp_version = 0;
  // Objects written into the store, or for a staged release into the
  // stage's pending area (StagingStore), which its commit takes into the
  // store.
  ObjectCounts objects;
  std::vector<std::string> kept;     // components carried over from the current release
  std::vector<std::string> dropped;  // components left out on request
  int64_t engine_file_size = 0;      // of the signed engine targets (at threshold on a dry run)
  PatchCounts patches;               // written where the objects are
  SigningCounts windows_signing;     // with sign_windows
  Outcome outcome;
};

// A new release: the objects of every component, engine targets with the
// next version, a snapshot pinning them and a timestamp pinning that. A
// staged release (opt.target.stage) leaves the store as it was: its
// objects and patches wait in the stage folder with its metadata.
// Components of the current release that are not given are carried over
// unchanged unless named in drop (the rollout marker never is).
Result<Published> Publish(const PublishOptions& opt);
Result<Published> Publish(StoreWriter& store, const PublishOptions& opt);

struct RotateOptions {
  std::string store;
  std::map<Role, KeySet> changes;   // roles given new keys; the others keep theirs
  std::vector<SigningKey> signers;  // a threshold of the old and of the new root keys
  int64_t expires = 0;
  Target target;
};

struct Rotated {
  Root root;  // the new root
  Outcome outcome;
};

// The root after the newest root N, as root/<N+1>.kvtm.
Result<Rotated> RotateRoot(const RotateOptions& opt);
Result<Rotated> RotateRoot(StoreWriter& store, const RotateOptions& opt);

struct TimestampOptions {
  std::string store;
  std::string channel;  // empty: the store's top level; else an existing channel
  std::vector<SigningKey> keys;
  int64_t expires = 0;
  Target target;
};

struct Renewed {
  Timestamp timestamp;
  Outcome outcome;
};

// The current timestamp again with the next version and a new expiry, so
// clients keep accepting an unchanged release. Refused once the release it
// points at has expired or would expire first.
Result<Renewed> ResignTimestamp(const TimestampOptions& opt);
Result<Renewed> ResignTimestamp(StoreWriter& store, const TimestampOptions& opt);

// An expiry given as a duration from now ("30d", "720h", "90m"; days are
// 24 hours) or, with a leading "@", as seconds since 1970 ("@1800000000").
Result<int64_t> ParseExpiry(std::string_view text, int64_t now);

}  // namespace kvt::publish
