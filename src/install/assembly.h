// Assembly: one run of assembling a version. It is staged beside the
// installed one, takes what local copies already match, downloads the rest
// on the worker pool, removes strays, swaps the staging folder in and
// records it. Nothing before the swap touches the installed version, so an
// interruption leaves it as it was, and the next run continues from the
// staging folder. Each stage is a method, run in order by Run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/growing_pool.h"
#include "install/assembly_plan.h"
#include "install/current.h"
#include "install/installer.h"
#include "install/load_patch_index.h"
#include "install/update_result.h"
#include "platform/file_system.h"
#include "release/engine.h"

namespace kvt {

class Assembly {
 public:
  // Installs the chosen release's component (refreshed.component()) next to
  // current (none on a first install) through installer, and records it with
  // its build id and the installer's channel, keeping its engine-targets
  // file; fills result's reused, downloaded, downloaded_bytes and patched.
  // Every argument must outlive the assembly.
  Assembly(const Installer& installer, const Context& ctx, const Refreshed& refreshed,
           const std::optional<Current>& current, UpdateResult& result);
  // Gives up the downloads still running (an assembly that failed while
  // planning) and waits for them.
  ~Assembly();
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  // Runs every stage in order; the first error ends the run.
  Status Run();

 private:
  // The staging folder: a rebuild folder when the version to assemble is
  // the installed one, else the version's partial folder, which takes over
  // a version folder left by an earlier install.
  Status PrepareFolders();
  // Phase "plan": finds what is in place or local, groups the rest into
  // jobs. The downloads of the files that sizes alone decide begin first.
  Status Plan();
  // Orders and starts the downloads of the jobs sizes alone decided, on the
  // pool the plan's jobs join later.
  Status StartEarly(SizePlan& sized);
  // Asks the store's patch index only when some job could use a patch.
  Status ChoosePatches();
  // Puts jobs in download order; the sum of their bytes.
  int64_t OrderJobs(std::vector<ObjectJob>& jobs) const;
  // Fails before jobs are downloaded when the disk cannot hold them beside
  // the jobs reserved before (against the room measured before the first).
  Status Reserve(std::span<const ObjectJob> jobs);
  // Phase "download": the plan's jobs join the downloads begun early, and
  // all of them are waited for.
  Status Download();
  // Removes what the staging folder holds beyond the component's files.
  void RemoveStrays();
  // Makes the staged files and the folders that name them durable.
  Status Flush();
  // Phase "swap": the staging folder becomes the version folder.
  Status Swap();
  // Keeps the release's engine-targets file, writes current.json for the
  // new version and cleans up after it.
  Status Record();

  // One more file is in the staging folder: counted, and told to the hook.
  Status Settled();
  // Download i: the early jobs first, then the plan's.
  const ObjectJob& Job(size_t i) const;
  // Makes the downloads below count known to the pool (started at the
  // first call).
  void StartDownloads(size_t count);
  // Fetches download i and counts it.
  Status RunJob(size_t i);
  // Fetches download i; the bytes the store transferred.
  Result<int64_t> FetchJob(size_t i);
  std::string Abs(std::string_view rel) const;

  const Installer& in_;
  const Context& ctx_;
  const Refreshed& refreshed_;
  const Component& component_;
  const uint32_t version_;
  const std::string& build_id_;
  const std::optional<Current>& current_;
  UpdateResult& result_;

  const std::string version_dir_;
  const std::string partial_dir_;
  const bool rebuild_;
  const std::string staging_dir_;
  // Where a flush takes write access (platform::FlushNeedsWriteAccess),
  // each downloaded file is flushed through the handle that wrote it,
  // before it takes its name: opened again by name later, it could be
  // refused by a program holding it.
  const bool flush_each_;

  std::atomic<int64_t> settled_{0};
  std::atomic<int64_t> patched_{0};
  AssemblyPlan plan_;
  // The store's patch index, asked for while planning hashes the installed
  // copies a patch could start from; none on a first install or a rebuild.
  std::unique_ptr<PatchIndexAhead> index_ahead_;
  int64_t bytes_total_ = 0;    // of the plan's jobs' downloads
  int64_t bytes_present_ = 0;  // of partial downloads that go on from there
  // The room on the disk before the first download, once measured, and
  // what the jobs reserved so far need of it.
  std::optional<Result<platform::DiskSpace>> space_;
  int64_t needed_ = 0;
  // The downloads sizes alone decided, begun before planning ended.
  std::vector<ObjectJob> early_;
  int64_t early_files_ = 0;
  int64_t early_bytes_ = 0;
  std::atomic<int64_t> early_done_{0};   // their files in place
  std::atomic<int64_t> transferred_{0};  // bytes the store sent for every download
  // The downloads' own context, cancelled should the assembly end before
  // them, and their pool.
  Context downloads_ctx_ = ctx_.WithCancel();
  std::unique_ptr<GrowingPool> downloads_;
};

}  // namespace kvt
