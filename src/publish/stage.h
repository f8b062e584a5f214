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
//   engine.kvtm, snapshot.kvtm, timestamp.kvtm, next-root.kvtm
//                   the staged files with the signatures gathered so far
//
// Nothing here touches the store except CommitStaged, which checks every
// file again against the store as it is then and writes them in the order
// clients can follow. One process works on one stage at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "publish/store_writer.h"
#include "release/envelope.h"
#include "release/root.h"
#include "release/signer.h"

namespace kvt::publish {

enum class StageKind { kInit, kPublish, kTimestamp, kRotateRoot };

// A file that is made once the file it pins is complete.
struct PlannedFile {
  uint32_t version = 0;
  int64_t expires = 0;
};

struct Staged {
  StageKind kind = StageKind::kPublish;
  std::string root_file;  // the store's newest root file when staged; empty for kInit
  std::optional<Signed> engine, snapshot, timestamp, next_root;
  std::optional<PlannedFile> snapshot_plan, timestamp_plan;  // publish only
};

// The root whose keys decide who signs: that of root_file, checked to be
// signed by its own root keys, or for a new store the staged root itself.
Result<Root> StagedRoot(const Staged& s);

// Whether every file the change needs exists and meets its threshold (a new
// root: of the replaced root's root keys and of its own).
Result<bool> StageComplete(const Staged& s);

// Makes the files that wait for others: the snapshot once the engine
// targets are complete, the timestamp once the snapshot is.
Status AdvanceStage(Staged& s);

// Adds a signature by each key to every staged file, in pinning order, that
// the key may sign and that has not met its threshold yet, making the files
// that waited for it on the way (AdvanceStage). Returns one line per
// signature added. Fails, changing nothing the caller keeps, when a key
// may sign none of them.
Result<std::vector<std::string>> SignStaged(Staged& s, std::span<const SigningKey> keys);

// One line per staged or planned file: its role, version and how many
// signatures it has of how many it needs.
std::string DescribeStage(const Staged& s);

// The stage folder. WriteStage refuses a folder that already holds a stage
// unless replace is set (the same stage written back after signing).
Status WriteStage(std::string_view dir, const Staged& s, bool replace);
Result<Staged> ReadStage(std::string_view dir);
// Removes the stage's own files and the folder when that leaves it empty.
Status RemoveStage(std::string_view dir);

struct Committed {
  std::vector<std::string> written;  // store paths, in the order written
};

// Writes a complete stage into the store after checking it against the
// store as it is now: the same newest root, versions above the current
// ones, nothing expired or outlived, every object of a release present,
// every size within what clients accept. Pinned files go first, then a new
// root, the timestamp last. now: seconds since 1970.
Result<Committed> CommitStaged(StoreWriter& store, const Staged& s, int64_t now);
// The same into the store in a local folder.
Result<Committed> CommitStaged(std::string_view folder, const Staged& s, int64_t now);

}  // namespace kvt::publish
