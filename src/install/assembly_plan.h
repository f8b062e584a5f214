// The plan of an assembly: for each signed file, whether it is already in
// place in the staging folder, can be linked from a local copy (the current
// or previous version's file of the same path), or must be downloaded; the
// files to download grouped by object into jobs; and which of those jobs
// may come as a binary patch from a local copy of another content. Planning
// works on local files only, so it can be tested without a store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "install/current.h"
#include "install/install_layout.h"
#include "install/object_fetcher.h"
#include "platform/file_system.h"
#include "release/engine.h"
#include "release/patch_index.h"

namespace kvt {

// The files of one object: downloaded once, decoded into each; or one file
// made from a local copy through a binary patch. A release of many files
// has as many jobs, all alive through the downloads, so the rare patch plan
// is kept apart.
struct ObjectJob {
  std::vector<FetchTarget> targets;
  std::unique_ptr<PatchPlan> patch;
};

// A local copy of a file's path that differs from the signed file: what a
// binary patch could start from.
struct OtherCopy {
  std::string path;
  Bytes32 hash{};
};

// What planning needs: the install, the version recorded as current (none
// on a first install), the signed files and the staging folder they go to.
struct PlanInput {
  const InstallLayout* layout = nullptr;
  platform::FileSystem* fs = nullptr;  // links and copies local files into place
  const std::optional<Current>* current = nullptr;
  std::span<const EngineFile> files;
  std::string staging_dir;  // relative to the install root
  bool flush_each = true;   // each downloaded file flushed on its own (FetchTarget::flush)
  size_t workers = 1;       // threads that hash local copies
  // Called for each file that needs no download, once it is in place, on
  // the planning thread and in file order; an error ends planning.
  std::function<Status()> settled;
  // false: only decides. A matching local copy counts as reused where it
  // lies, nothing is linked, copied or created, and staging_dir need not
  // exist (what an update would do, asked before it is done).
  bool place = true;
  // By index of files: files already made jobs (PlanBySize), which
  // planning leaves out; absent: none.
  const std::vector<bool>* decided = nullptr;
};

// What planning found.
struct AssemblyPlan {
  // Files that share an object become one job, so each object is downloaded
  // once and no two workers ever write one partial file. In file order of
  // each job's first file.
  std::vector<ObjectJob> jobs;
  // The other local copies of each job's first file: where a patch could
  // start from.
  std::vector<std::vector<OtherCopy>> job_others;
  int64_t reused = 0;       // files in place or put in place from a local copy
  int64_t to_download = 0;  // files of the jobs
  // The files (indices into the signed files, ascending) put in place from
  // a local copy: as hard links, whose data is an installed version's,
  // already on the disk, so that only the new folder entry needs a flush;
  // and as copies, written now and not flushed.
  std::vector<size_t> linked;
  std::vector<size_t> copied;
};

// Where the files already staged for version_dir lie before an assembly
// of it starts: the rebuild folder when version_dir is the current
// version's, else its partial folder, unless version_dir exists without
// one (left by a rollback), which an assembly renames into the partial
// folder, so its files count as staged.
std::string StagedFilesDir(const InstallLayout& layout, platform::FileSystem& fs,
                           const std::optional<Current>& current, const std::string& version_dir);

// What sizes alone tell before any file is hashed: the files whose objects
// must be downloaded whatever hashing would find, as jobs, so that their
// downloads can begin while planning hashes the rest. Such a file has no
// local copy of its signed size (in the staging folder, the current or the
// previous version), and the current and previous version hold no copy of
// its path at all that a patch could start from. An object is taken only
// when every file of it is such a file, so that one download serves them
// all and no object is downloaded by two jobs.
struct SizePlan {
  std::vector<ObjectJob> jobs;  // in file order of each job's first file
  std::vector<bool> decided;    // by index of in.files: a file of one of the jobs
  int64_t files = 0;            // the files of the jobs
};
SizePlan PlanBySize(const PlanInput& in);

// Hashes the local copies of every file (on in.workers threads), puts each
// matching copy in place (a hard link, else a copy; unless in.place is
// false) and groups the rest into jobs; files in.decided marks are left
// out. A failure to place a copy or of settled ends planning with it.
Result<AssemblyPlan> PlanAssembly(const PlanInput& in);

// Whether job i of plan is one file downloaded alone whose path has a local
// copy of another content: only such a job may come as a patch.
bool Patchable(const AssemblyPlan& plan, size_t i);

// Gives each patchable job the patch that index lists from one of its other
// local copies to its file, when that costs less than the file's object.
void ChoosePatches(AssemblyPlan& plan, const PatchIndex& index);

}  // namespace kvt
