// ObjectFetcher: getting a signed file from the engine store. Its object is
// downloaded into a resumable partial file in the download cache, hashed
// for the check against the signed object hash and size as it arrives, and
// decoded as it arrives into a temporary file beside its destination (see
// ObjectIntake), which takes the destination's name only once the object
// and then the decoded file have matched their signed hashes. An object
// that is the signed file itself (stored, same hash and size) is only
// hashed, and renamed into place once it has been checked. Nothing is read
// back once a download is in, except the part an earlier run left, once.
// Assembling, repairing and self-updating all fetch through one of these.
//
// Const and safe to call from several download workers at once: each call
// works on its own object's partial file, and the reporter locks internally.
// Of those calls, only disk_workers at a time do the work left after the
// transfer (flushing, renaming, decoding the object for further files that
// share it; for a folder store, reading the object where it lies), so that
// many downloads can wait on a long line at once without as many threads
// sharing the disk for it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/slots.h"
#include "install/install_layout.h"
#include "platform/file_system.h"
#include "release/engine.h"
#include "release/patch_index.h"

namespace kvt {

class Reporter;
class Source;

// One destination of a fetched object: where the file goes and its signed
// record. Several destinations may share one object.
struct FetchTarget {
  std::string dst;
  const EngineFile* f;
  bool flush = true;  // false: made durable by a later flush (DecodeTo)
};

// A binary patch that can make a file from a local copy of an earlier
// version of it.
struct PatchPlan {
  std::string base;  // the local copy, an absolute path
  Bytes32 from{};    // the local copy's SHA-256, as hashed while planning
  PatchFile file;    // the patch, as the store's index lists it
};

// What fetching a file through a patch did.
struct PatchedFetch {
  int64_t transferred = 0;  // bytes the store transferred, the patch's and any object's
  bool patched = false;     // false: the whole object was fetched instead
};

class ObjectFetcher {
 public:
  // source: the engine store; report: told of every byte transferred
  // (absent: nothing is told); fs: where the cache and destinations live;
  // disk_workers: how many calls at once may do the work after the
  // transfer (below 1: as many as call), while the others go on downloading.
  ObjectFetcher(InstallLayout layout, std::shared_ptr<Source> source, Reporter* report,
                platform::FileSystem& fs, int64_t disk_workers = 0);

  // The install it fetches into, and the file system it writes through.
  const InstallLayout& layout() const { return layout_; }
  platform::FileSystem& fs() const { return *fs_; }

  // Downloads the object of f into the download cache (resuming what an
  // earlier run left), checks it, and decodes it into dst. Returns the bytes
  // the store transferred in this call. A store failure comes back as
  // "<path>: <error>" at once and keeps the partial file; an object that
  // fails its check is deleted and downloaded once more, then fails as
  // HashMismatch; once more again for each copy of the store the source
  // turns to instead of the one that served it (Source::Distrust).
  Result<int64_t> FetchFile(const Context& ctx, const std::string& dst, const EngineFile& f) const;

  // The same for several files that share one object: one download, then a
  // decode into each destination, so no two workers ever share a partial
  // file.
  Result<int64_t> FetchObject(const Context& ctx, std::span<const FetchTarget> targets) const;

  // Makes the file of target from the local copy plan.base through the
  // patch plan names: downloaded into the download cache (resuming what an
  // earlier run left) and applied as its frames arrive into a temporary
  // file beside the destination; once in, checked against the index's
  // size and hash, and the file against the signed size and hash, before
  // the file takes its name. Any failure of the patch, except a
  // cancellation, falls back to FetchObject, and the bytes the patch cost
  // still count. A patch that fails a check is deleted; one whose download
  // failed is kept for the next run. Patches are applied side by side only
  // as far as their buffers fit in kPatchMemory: a download whose patch
  // waits for its share pauses once the patch's header is in.
  Result<PatchedFetch> FetchPatched(const Context& ctx, const FetchTarget& target,
                                    const PatchPlan& plan) const;

 private:
  // Applying a patch holds one base range and one piece of the new file:
  // up to 24 MiB, less for small files, as its header (checked against the
  // signed size and the base) says. Applications share this many bytes, so
  // that what an update holds does not grow with its workers: two of the
  // largest at once, or more of smaller ones. One that needs more than all
  // of it runs alone.
  static constexpr int64_t kPatchMemory = int64_t{48} << 20;

  InstallLayout layout_;
  std::shared_ptr<Source> source_;
  std::shared_ptr<Slots> patch_memory_ = std::make_shared<Slots>(kPatchMemory);
  // Held around what is left once the transfer is done: reading the
  // store's copy in place (a folder store), flushing, renaming, decoding
  // for further files of the object.
  std::shared_ptr<Slots> disk_;
  Reporter* report_;
  platform::FileSystem* fs_;
};

}  // namespace kvt
