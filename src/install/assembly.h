// Assembly: one run of assembling a version. It is staged beside the
// installed one, takes what local copies already match, downloads the rest
// on the worker pool, removes strays, swaps the staging folder in and
// records it. Nothing before the swap touches the installed version, so an
// interruption leaves it as it was, and the next run continues from the
// staging folder. Each stage is a method, run in order by Run.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "install/assembly_plan.h"
#include "install/current.h"
#include "install/installer.h"
#include "install/update_result.h"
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

  // Runs every stage in order; the first error ends the run.
  Status Run();

 private:
  // The staging folder: a rebuild folder when the version to assemble is
  // the installed one, else the version's partial folder, which takes over
  // a version folder left by an earlier install.
  Status PrepareFolders();
  // Phase "plan": finds what is in place or local, groups the rest into jobs.
  Status Plan();
  // Asks the store's patch index only when some job could use a patch.
  Status ChoosePatches();
  // Sums the jobs' bytes and puts the jobs in download order.
  void OrderJobs();
  // Fails before downloading when the disk cannot hold what is to come.
  Status CheckSpace();
  // Phase "download".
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
  // Fetches job i of the plan; the bytes the store transferred.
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
  int64_t bytes_total_ = 0;    // of the jobs' downloads
  int64_t bytes_present_ = 0;  // of partial downloads that go on from there
};

}  // namespace kvt
