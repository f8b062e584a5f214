// Present patches: whether a patch file already in the store may be listed
// again by the next publish. A patch is named by the pair of files it
// joins, so one already there should make the same file; but one damaged
// in the store (cut short on a full disk, changed by hand) would be listed
// with its damaged bytes' own size and hash, and every client taking it
// would pay for it and then for the whole file. The store's patch indexes
// recorded each patch's size and SHA-256 when it was written; a present
// patch is listed again only while it matches one of those records, and is
// made anew otherwise.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "publish/store_writer.h"
#include "release/bytes32.h"
#include "release/patch_index.h"

namespace kvt::publish {

class PresentPatches {
 public:
  explicit PresentPatches(StoreWriter& store) : store_(store) {}

  // Whether the patch for key (from, to), whose bytes in the store have the
  // size and SHA-256 of found, may be listed again: an index of the store
  // records exactly these bytes for it. False when the indexes record other
  // bytes for it, or none records it (a patch whose index was never written
  // vouches for nothing). The indexes are read on the first call; one that
  // cannot be read or parsed records nothing.
  Result<bool> Sound(const std::pair<Bytes32, Bytes32>& key, const PatchFile& found);

 private:
  Status ReadIndexes();

  StoreWriter& store_;
  bool read_ = false;
  std::map<std::pair<Bytes32, Bytes32>, std::vector<PatchFile>> recorded_;
};

}  // namespace kvt::publish
