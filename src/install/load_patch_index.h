// The store's index of the binary patches towards one release, as an update
// reads it before choosing which files come as patches (and a check, to
// tell what such an update would download).
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "release/patch_index.h"
#include "release/pending_fetch.h"

namespace kvt {

class Reporter;
class Source;

// The store's index of patches towards engine targets version, or an empty
// one. Patches only save bytes, so an index that is missing, unreadable or
// damaged costs nothing but a line saying so (to report, when there is
// one); only a cancellation fails.
Result<PatchIndex> LoadPatchIndex(const Context& ctx, Source& source, uint32_t version,
                                  Reporter* report);

// The same index asked for ahead of knowing whether it is wanted: an
// update asks while planning still hashes the installed copies that a
// patch could start from, and reads the answer only once planning found
// such a copy. An answer never taken is given up (the request cancelled)
// and tells nothing. source must outlive it.
class PatchIndexAhead {
 public:
  PatchIndexAhead(const Context& ctx, Source& source, uint32_t version);

  // What LoadPatchIndex would give, from the answer asked for ahead; once
  // only.
  Result<PatchIndex> Take(Reporter* report);

 private:
  uint32_t version_;
  PendingFetch fetch_;
};

}  // namespace kvt
