// Check: what an update would do now, found without doing it. The same
// refresh and choice of release as an update's, then the same plan an
// assembly makes, but deciding only: nothing is linked, created or fetched
// but the trusted metadata and the patch index.
#include <unordered_set>

#include "base/format.h"
#include "base/hex.h"
#include "install/assembly_plan.h"
#include "install/in_order_pool.h"
#include "install/installer.h"
#include "install/load_patch_index.h"
#include "status/reporter.h"

namespace kvt {
namespace {

// The bytes that partial downloads of an earlier run hold towards jobs: a
// download goes on from there, so they are not fetched again. The cache is
// listed once; should that fail for another reason than its absence, each
// partial file is asked after.
int64_t PartialBytes(std::span<const ObjectJob> jobs, platform::FileSystem& fs,
                     const InstallLayout& layout) {
  if (!fs.FileExists(layout.DownloadsDir())) return 0;
  const platform::DirListing cached = fs.ListDir(layout.DownloadsDir());
  const std::unordered_set<std::string> names(cached.names.begin(), cached.names.end());
  int64_t present = 0;
  for (const ObjectJob& job : jobs) {
    const EngineFile& first = *job.targets.front().f;
    const auto size = static_cast<int64_t>(job.patch ? job.patch->file.size : first.object_size);
    const std::string name =
        job.patch ? Hex(job.patch->file.sha256) + ".patch.part" : Hex(first.object_hash) + ".part";
    if (!cached.error && !names.contains(name)) continue;
    const auto partial = fs.FileSize(job.patch ? layout.DownloadPatchPart(job.patch->file.sha256)
                                               : layout.DownloadPart(first.object_hash));
    // One longer than its object is emptied, not continued.
    if (partial && *partial <= size) present += *partial;
  }
  return present;
}

}  // namespace

Result<CheckResult> Installer::Check(const Context& ctx) const {
  TRY_ASSIGN(const Refreshed refreshed, Refresh(ctx));
  const Engine& engine = refreshed.engine();
  const Component& component = refreshed.component();
  CheckResult result;
  result.version = engine.version;
  result.build_id = engine.build_id;
  result.files = static_cast<int64_t>(component.files.size());
  if (refreshed.held_back) {
    result.held_back = refreshed.held_back->by;
    result.held_version = refreshed.held_back->version;
  }
  ReportChange([&](StatusRecord& st) {
    st.version = engine.version;
    st.build_id = engine.build_id;
  });
  const std::string held_note = HeldBackNote(refreshed);
  const std::optional<Current> current = ReadCurrent();
  if (current) result.installed_version = current->version;
  if (UpToDate(current, component, engine.version)) {
    result.reused = result.files;
    ReportPhase("done", Sprintf("engine v%d (%s) is up to date%s", result.version, result.build_id,
                                held_note));
    return result;
  }
  result.update_available = true;

  // What an update has already staged counts as in place.
  const std::string staging_dir =
      StagedFilesDir(layout_, *fs_, current, InstallLayout::VersionDir(engine.version));
  ReportPlanning(result.files);
  const PlanInput input{.layout = &layout_,
                        .fs = fs_,
                        .current = &current,
                        .files = component.files,
                        .staging_dir = staging_dir,
                        .flush_each = true,
                        .workers = HashWorkers(),
                        .settled =
                            [this] {
                              ReportFileDone();
                              return Status{};
                            },
                        .place = false};
  Reporter* report = settings_.report;
  if (report) report->BeginProgress("plan", result.files, 0);
  Result<AssemblyPlan> planned = PlanAssembly(input);
  if (report) report->EndProgress();
  if (!planned) return Fail(std::move(planned).error());
  AssemblyPlan& plan = *planned;

  bool any_patchable = false;
  for (size_t i = 0; i < plan.jobs.size() && !any_patchable; ++i)
    any_patchable = Patchable(plan, i);
  if (any_patchable) {
    TRY_ASSIGN(const PatchIndex index,
               LoadPatchIndex(ctx, *settings_.source, engine.version, report));
    ChoosePatches(plan, index);
  }
  int64_t bytes = 0;
  for (const ObjectJob& job : plan.jobs) {
    bytes +=
        static_cast<int64_t>(job.patch ? job.patch->file.size : job.targets.front().f->object_size);
    if (job.patch) ++result.patched;
  }
  result.download_bytes = bytes - PartialBytes(plan.jobs, *fs_, layout_);
  result.download_files = plan.to_download;
  result.reused = plan.reused;

  const std::string patched =
      result.patched > 0 ? Sprintf("; %d of them as patches", result.patched) : std::string();
  const std::string what =
      current && current->version == engine.version && current->channel == settings_.channel
          ? "is installed, but not whole"
          : "is available";
  ReportPhase("done",
              Sprintf("engine v%d (%s) %s: %d files to download (%d bytes%s), %d in place%s",
                      result.version, result.build_id, what, result.download_files,
                      result.download_bytes, patched, result.reused, held_note));
  return result;
}

}  // namespace kvt
