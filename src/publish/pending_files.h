// Pending files: the objects and patches of a staged release that wait in
// its stage folder (StagingStore, staging_store.h) and what the release's
// commit does with them. It takes into the store the ones the store does
// not hold yet, each copied beside its place and checked on the way
// against the name or index entry it goes by (a stage travels between
// machines, and a damaged object under a content address would never be
// rewritten), and skips the ones the store already holds. Nothing signed
// in the store refers to them until the commit's timestamp does, so a
// commit stopped part-way leaves them harmless and the next one finds them
// there. A stage written before releases kept their files in the stage has
// none waiting: its objects and patches went into the store when it was
// staged, and its commit finds them there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "publish/store_writer.h"
#include "release/bytes32.h"
#include "release/engine.h"
#include "release/patch_index.h"

namespace kvt::publish {

// One file to take into the store, and what its bytes must be.
struct PendingFile {
  std::string rel;    // its store path
  std::string local;  // where it waits
  uint64_t size = 0;
  Bytes32 sha256{};
};

struct PendingPlan {
  std::vector<PendingFile> objects, patches;
  int64_t held = 0;  // waiting files whose copy in the store is the same, left where they are
};

// What the commit of release (with the patch index index, may be null)
// must take from pending (the stage's pending area; empty: none) into
// store: every object and patch the release needs that the store does not
// hold, or holds with other bytes. Reads no object; fails, before anything
// is written, naming the first one that neither holds, or that waits with
// the wrong size.
Result<PendingPlan> PlanPending(StoreWriter& store, std::string_view pending, const Engine& release,
                                const PatchIndex* index);

// Takes the files of plan into store, objects first, by one Put: each is
// copied to a temporary file beside its place (or for a store that is not
// a local folder, given as it lies) and must have the size and SHA-256 the
// plan names. A file that does not is refused before any is taken in. The
// waiting files stay where they are.
Status TakePending(StoreWriter& store, const PendingPlan& plan);

}  // namespace kvt::publish
