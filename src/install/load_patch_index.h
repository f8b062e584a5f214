// The store's index of the binary patches towards one release, as an update
// reads it before choosing which files come as patches (and a check, to
// tell what such an update would download).
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "release/patch_index.h"

namespace kvt {

class Reporter;
class Source;

// The store's index of patches towards engine targets version, or an empty
// one. Patches only save bytes, so an index that is missing, unreadable or
// damaged costs nothing but a line saying so (to report, when there is
// one); only a cancellation fails.
Result<PatchIndex> LoadPatchIndex(const Context& ctx, Source& source, uint32_t version,
                                  Reporter* report);

}  // namespace kvt
