// Binary patches of a release: for every file whose path an earlier release
// holds with other content, a patch from that earlier file to the new one,
// stored beside the objects under the pair of file hashes (PatchPath), and
// the index of patches towards the release (PatchIndexPath) that clients
// read before asking for any. A patch is kept only when it saves enough to
// be worth a request of its own. Nothing signed refers to either; patches go
// in before the release is signed, the index with its commit, so it never
// lists patches for a release that was not committed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "patch/patch.h"
#include "publish/store_writer.h"
#include "release/engine.h"

namespace kvt::publish {

class PublishProgress;

// How many earlier releases a release is patched from when nobody says.
inline constexpr int kDefaultPatchFromCount = 2;

// Whether a patch of patch_size bytes is worth a request in place of an
// object of object_size bytes: it must save a tenth of the object and at
// least 4 KiB, below which the index entry and the work of applying it cost
// more than the bytes saved.
bool PatchWorthIt(uint64_t patch_size, uint64_t object_size);

// The engine targets of the earlier releases of channel a release of
// version `version` is patched from, found among the store's metadata files:
// those of the versions listed in from, or with from absent the
// kDefaultPatchFromCount newest below version. meta/ is shared by every
// channel of the store and each numbers its releases on its own, so only
// engine targets labelled channel count. Fails, naming the version, when a
// listed version is not below version or the store has no engine targets of
// it.
Result<std::vector<Engine>> EarlierReleases(StoreWriter& store, std::string_view channel,
                                            uint32_t version,
                                            const std::optional<std::vector<uint32_t>>& from);

// The engine targets of channel with version, as the store's metadata files
// hold them, and the file itself; fails when there are none (or more than
// one differing, which only a broken store has).
struct StoredRelease {
  Engine engine;
  std::string file;  // the signed file, as stored under meta/
};
Result<StoredRelease> FindRelease(StoreWriter& store, std::string_view channel, uint32_t version);

struct PatchCounts {
  std::vector<uint32_t> from;  // the versions patched from
  int64_t made = 0;            // patch files written (on a dry run: that would be)
  int64_t present = 0;         // already in the store, listed again
  // Store paths of patches already in the store that no index recorded as
  // they are (damaged, or never listed): made anew, and counted in made or
  // not_worth.
  std::vector<std::string> replaced;
  int64_t not_worth = 0;       // made but saving too little, not kept
  uint64_t patch_bytes = 0;    // of the listed patches
  uint64_t object_bytes = 0;   // of the objects they stand in for
  // The index of the release's patches (PatchIndexPath), which the commit of
  // the release writes: every patch it lists is in the store by then.
  std::string index_text;
};

// A dry run of PutPatches: every patch is made and measured as for real,
// into no file, so the counts and the index are the real run's; nothing is
// written into the store.
struct PatchDryRun {
  // The content of the release's files whose objects the store does not
  // hold yet (a dry run wrote none): where each lies on disk, by file hash.
  std::map<Bytes32, std::string> sources;
  // A folder outside the store for the decoded copies of compressed
  // objects that patches are made from.
  std::string scratch;
};

// Makes the patches from the files of earlier to those of release, whose
// objects must be in the store (on a dry run, in the store or in
// dry->sources), and returns the index of release.version for the commit
// of the release to write. A patch file already in the store is listed
// again, not remade, while it matches what an index of the store recorded
// for it (PresentPatches); otherwise it is made anew. Files are patched one
// after another, each compressed on options.threads threads. progress (may
// be null) shows the "patch" phase. dry (may be null) makes it a dry run.
Result<PatchCounts> PutPatches(StoreWriter& store, const Engine& release,
                               const std::vector<Engine>& earlier, const MakePatchOptions& options,
                               PublishProgress* progress, const PatchDryRun* dry = nullptr);

}  // namespace kvt::publish
