#include "install/load_patch_index.h"

#include "base/format.h"
#include "status/reporter.h"
#include "store/source.h"

namespace kvt {

Result<PatchIndex> LoadPatchIndex(const Context& ctx, Source& source, uint32_t version,
                                  Reporter* report) {
  // A store that is slow to serve the index is given little time: the
  // optional fetch's short deadline.
  const auto fetched = source.FetchOptional(ctx, PatchIndexPath(version), kMaxPatchIndexBytes);
  if (!fetched && Is(fetched.error(), ErrorKind::kCancelled)) return Fail(fetched.error());
  Result<PatchIndex> index = fetched
                                 ? (fetched->found ? ParsePatchIndex(fetched->data) : PatchIndex{})
                                 : Result<PatchIndex>(Fail(fetched.error()));
  if (!index) {
    if (report) {
      report->Notice(Sprintf("%s: %s; downloading whole files", PatchIndexPath(version),
                             index.error().text()));
    }
    return PatchIndex{};
  }
  return index;
}

}  // namespace kvt
