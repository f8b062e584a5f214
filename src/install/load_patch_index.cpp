#include "install/load_patch_index.h"

#include "base/format.h"
#include "status/reporter.h"
#include "store/source.h"

namespace kvt {
namespace {

// The index in what the store answered, or an empty one with a line saying
// why; only a cancellation fails.
Result<PatchIndex> ReadIndex(const Result<Fetched>& fetched, uint32_t version, Reporter* report) {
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

}  // namespace

Result<PatchIndex> LoadPatchIndex(const Context& ctx, Source& source, uint32_t version,
                                  Reporter* report) {
  // A store that is slow to serve the index is given little time: the
  // optional fetch's short deadline.
  return ReadIndex(source.FetchOptional(ctx, PatchIndexPath(version), kMaxPatchIndexBytes), version,
                   report);
}

PatchIndexAhead::PatchIndexAhead(const Context& ctx, Source& source, uint32_t version)
    : version_(version),
      fetch_([&source](const Context& c, std::string_view rel,
                       int64_t max) { return source.FetchOptional(c, rel, max); },
             ctx, PatchIndexPath(version), kMaxPatchIndexBytes) {}

Result<PatchIndex> PatchIndexAhead::Take(Reporter* report) {
  return ReadIndex(fetch_.Take(), version_, report);
}

}  // namespace kvt
