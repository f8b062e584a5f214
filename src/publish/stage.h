// Staged metadata: a release, a timestamp or a new root prepared for a store
// but not yet in it, collecting signatures one key at a time so that keys
// held by different people on different machines can meet a threshold. A
// stage is a folder that travels between them:
//
//   stage.json      what is staged, and the versions and expiries of the
//                   files made later (a snapshot pins the final bytes of the
//                   engine targets, signatures included, so it can only be
//                   made once they are complete; likewise the timestamp)
//   root.kvtm       the store's newest root when staged: it decides which
//                   keys may sign (for a rotation, the root being replaced;
//                   a new store's first root has none and signs itself)
//   engine.kvtm, snapshot.kvtm, timestamp.kvtm, next-root.kvtm, rollout.kvtm
//                   the staged files with the signatures gathered so far (a
//                   release given to a share of installs first has a rollout
//                   file, made like the snapshot once the engine targets are
//                   complete, since it names their final bytes)
//   store-timestamp.kvtm, store-snapshot.kvtm
//                   the store's current timestamp and the snapshot it
//                   pins, when it had a release: signed, so a signer far
//                   from the store learns its current versions from them
//   patch-index.json
//                   the index of patches towards a staged release, written
//                   into the store by the commit
//   pending/        the objects and patches of a staged release, in the
//                   store's layout (pending/objects/..., pending/patches/...):
//                   they wait here, not in the store, until the commit takes
//                   them in (StagingStore, pending_files.h), so the store
//                   stays as it was until then and an abandoned stage leaves
//                   nothing in it. Signing never reads them. A stage written
//                   before releases kept them here has none; its files went
//                   into the store when it was staged.
//
// stage.json is not signed by anyone, so nothing in it is taken on trust:
// every file is shown to its signer before it is signed, and signing and
// committing refuse a version other than the one after the store's and an
// expiry beyond the role's usual lifetime unless asked for explicitly
// (SignPolicy).
//
// Nothing here touches the store except CommitStaged, which checks every
// file again against the store as it is then and writes them in the order
// clients can follow: the waiting objects and patches, then the pinned
// metadata, the timestamp last. One process works on one stage at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "publish/store_writer.h"
#include "release/envelope.h"
#include "release/file_ref.h"
#include "release/root.h"
#include "release/signer.h"

namespace kvt::publish {

enum class StageKind { kInit, kPublish, kTimestamp, kRotateRoot };

// A file that is made once the file it pins is complete.
struct PlannedFile {
  uint32_t version = 0;
  int64_t expires = 0;
};

// The rollout file of a release in a staged rollout, made once its engine
// targets are complete.
struct PlannedRollout {
  uint32_t version = 0;
  int64_t expires = 0;
  uint32_t share = 0;  // parts per million
  FileRef fallback;    // length 0: none
};

struct Staged {
  StageKind kind = StageKind::kPublish;
  std::string root_file;  // the store's newest root file when staged; empty for kInit
  std::optional<Signed> engine, snapshot, timestamp, next_root, rollout;
  std::optional<PlannedFile> snapshot_plan, timestamp_plan;  // publish only
  std::optional<PlannedRollout> rollout_plan;                // publish -rollout only
  // The store's current timestamp and the snapshot it pins, as files; empty
  // when the store had no release (or the stage predates them).
  std::string store_timestamp_file, store_snapshot_file;
  // The patch index of a staged release (release/patch_index.h), if any.
  std::optional<std::string> patch_index;
  // The stage folder's pending area when it has one (set by ReadStage);
  // empty for a change committed as soon as it is made.
  std::string pending;
};

// What signing and committing accept without being asked: each file's
// version exactly the one after the store's current one, and its expiry
// within its role's usual lifetime (UsualLifetime). A version at or below
// the store's, or one that would wrap, is refused whatever is allowed.
struct SignPolicy {
  int64_t now = 0;             // seconds since 1970
  bool allow_version = false;  // any version above the store's
  bool allow_expiry = false;   // any expiry
  // Keys that may sign none of the files yet are passed over instead of
  // refused: a release staged by the command that makes it, given every
  // key at hand (-keys DIR), before the files those keys sign are made.
  bool pass_over_idle_keys = false;
};

// The store's current versions as far as a stage shows them: from its
// copies of the store's timestamp and snapshot, believed only when the
// timestamp carries a threshold of signatures of the staged root's
// timestamp keys and pins that snapshot.
struct StoreVersions {
  uint32_t engine = 0, snapshot = 0, timestamp = 0;  // 0: none yet
  std::optional<std::string> unconfirmed;  // why they cannot be believed, if so
};
StoreVersions StagedStoreVersions(const Staged& s);

// Called with one line describing each file (role, version, expiry, and
// for engine targets the release) before it is signed; signing stops,
// keeping nothing, when it returns false.
using SignReview = std::function<bool(const std::string& line)>;

// The root whose keys decide who signs: that of root_file, checked to be
// signed by its own root keys, or for a new store the staged root itself.
Result<Root> StagedRoot(const Staged& s);

// Whether every file the change needs exists and meets its threshold (a new
// root: of the replaced root's root keys and of its own).
Result<bool> StageComplete(const Staged& s);

// Makes the files that wait for others: the snapshot (and the rollout file,
// when planned) once the engine targets are complete, the timestamp once the
// snapshot is.
Status AdvanceStage(Staged& s);

// Adds a signature by each key to every staged file, in pinning order, that
// the key may sign and that has not met its threshold yet, making the files
// that waited for it on the way (AdvanceStage). Each file is checked against
// policy and shown to review (may be empty) before its first signature.
// Returns one line per signature added. Fails, changing nothing the caller
// keeps, when a key may sign none of them (unless the policy passes such
// keys over), a file breaks the policy or review declines.
Result<std::vector<std::string>> SignStaged(Staged& s, std::span<const SigningKey> keys,
                                            const SignPolicy& policy,
                                            const SignReview& review = {});

// One line per staged or planned file: its role, version, expiry and what
// it holds, and how many signatures it has of how many it needs.
std::string DescribeStage(const Staged& s);

// The stage folder. WriteStage refuses a folder that already holds a stage
// unless replace is set (the same stage written back after signing).
Status WriteStage(std::string_view dir, const Staged& s, bool replace);
Result<Staged> ReadStage(std::string_view dir);
// Fails when dir holds a stage already: a new stage may not go there.
Status CheckNewStage(std::string_view dir);
// Removes the stage's own files and its pending area, stage.json last, and
// the folder when that leaves it empty.
Status RemoveStage(std::string_view dir);

struct Discarded {
  int64_t stage_files = 0;      // the stage's metadata files, stage.json included
  int64_t pending_files = 0;    // objects and patches that waited in it
  bool folder_removed = false;  // false: the folder holds other files, kept
};
// Removes an abandoned stage (RemoveStage), refusing a folder that holds
// no stage.json of a stage, so that nothing but a stage is ever removed.
// The store is not involved: a stage changes it only when committed.
Result<Discarded> DiscardStage(std::string_view dir);

struct Committed {
  std::vector<std::string> written;  // store paths of metadata, in the order written
  int64_t objects_taken = 0;         // objects taken from the stage into the store
  int64_t patches_taken = 0;         // patches taken from the stage into the store
  int64_t held = 0;                  // waiting objects and patches the store held already
  // The store already held the change: a commit that had written it all
  // and stopped before the stage was removed. Nothing was written.
  bool already = false;
};

// Writes a complete stage into the store after checking it against the
// store as it is now: the same newest root, versions as policy allows them
// above the current ones, expiries within what policy allows, nothing
// expired or outlived, every object and patch of a release in the store or
// waiting in the stage, every size within what clients accept. The waiting
// objects and patches the store lacks go first (TakePending), then the
// pinned files, the patch index, the rollout file, a new root, the
// timestamp last: stopped at any point, the store serves the old release,
// and the same commit run again finishes. Holds the store's lock throughout (on_lock_wait
// is called if another publisher has it).
Result<Committed> CommitStaged(StoreWriter& store, const Staged& s, const SignPolicy& policy,
                               const std::function<void()>& on_lock_wait = {});
// The same into the store in a local folder.
Result<Committed> CommitStaged(std::string_view folder, const Staged& s, const SignPolicy& policy,
                               const std::function<void()>& on_lock_wait = {});

// CommitStaged for a caller that holds the store's lock already and made
// the stage itself a moment ago from the store's state (a command that
// writes straight into the store), so a store that moved on in between can
// only be another publisher without the lock.
Result<Committed> CommitPrepared(StoreWriter& store, const Staged& s, const SignPolicy& policy);

}  // namespace kvt::publish
