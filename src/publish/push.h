// Push: copies an engine store from a local folder into another store,
// normally a bucket (bucket_store.h), in the order that keeps what clients
// read sound at every moment, so a push cut short anywhere leaves the
// other store serving the release it served before or the new one, and
// running it again finishes it:
//   1. objects and patch files, which nothing refers to yet;
//   2. patch indexes (a client reads one only for the release it takes);
//   3. meta/: snapshots and engine targets, pinned only by a timestamp;
//   4. rollout files, read only for the release a timestamp names;
//   5. new roots, in order;
//   6. the channels' timestamps, then the top level's: the writes that make
//      the new release visible, each one whole.
// What the other store already holds is not sent again: content-named
// files (objects, patches, meta/) of the same size, roots, and the rest
// where its bytes are the same (by the ETag of a bucket, else read back).
// Nothing is ever deleted there, and names that start with a dot (the
// lock, temporary files) never leave the folder.
//
// Before the first upload the other store is checked to be a copy of this
// one, older or the same: a root with other content, a root or channel the
// folder lacks, or a timestamp or rollout file newer than the folder's
// means another publisher pushes to it, and nothing is sent. The folder's
// lock is held throughout, so a local publish waits for the push to end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "publish/store_writer.h"

namespace kvt::publish {

struct PushOptions {
  // Decide and describe, upload nothing.
  bool dry_run = false;
  // Called once when another kvtstore holds the folder and the push waits.
  std::function<void()> on_lock_wait;
};

struct PushCount {
  int64_t files = 0;
  int64_t bytes = 0;
};

struct PushReport {
  PushCount objects;            // objects/ uploaded (or, on a dry run, to upload)
  PushCount patches;            // patch files
  PushCount metadata;           // meta/, patch indexes and rollout files
  int64_t objects_present = 0;  // objects the other store already held
  int64_t patches_present = 0;
  std::vector<std::string> roots;       // uploaded, in order ("root/2.kvtm")
  std::vector<std::string> timestamps;  // uploaded, the top level's last
  // Files in the folder that are no store files (left where they are);
  // names starting with a dot are not counted.
  std::vector<std::string> left_out;
  // The channels with a timestamp under channels/, in name order.
  std::vector<std::string> channels;
  uint32_t timestamp_version = 0;  // of the folder's top-level timestamp

  // Whether anything was (or would be) uploaded.
  bool Changed() const;
};

// Pushes the store in from (a local folder) into to. Fails before
// uploading anything when from has no release (no timestamp.kvtm) or to
// is not an older copy of it (above); on a failure part-way, what was
// uploaded stays and the next push goes on from there.
Result<PushReport> PushStore(StoreWriter& from, StoreWriter& to, const PushOptions& opt);

}  // namespace kvt::publish
