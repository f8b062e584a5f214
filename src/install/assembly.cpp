#include "install/assembly.h"

#include <chrono>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/growing_pool.h"
#include "base/hex.h"
#include "base/lower_case.h"
#include "install/in_order_pool.h"
#include "install/kept_engine.h"
#include "install/line_order.h"
#include "install/load_patch_index.h"
#include "platform/flush_files.h"
#include "platform/path.h"
#include "release/content_address.h"
#include "release/patch_index.h"
#include "status/reporter.h"
#include "store/source.h"

namespace kvt {
namespace {

// Nanoseconds since 1970 in base 36: a name part that sorts by time and is
// short (12 characters for present-day dates).
std::string Base36Stamp(SystemTime t) {
  uint64_t v = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v > 0);
  return out;
}

// What assembling jobs takes on a file system that allocates block bytes at
// a time, and what earlier runs left of their downloads.
struct SpaceAccount {
  int64_t needed = 0;   // bytes of the disk still to be taken
  int64_t present = 0;  // bytes of partial downloads that go on from there
};

SpaceAccount AccountSpace(std::span<const ObjectJob> jobs, int64_t block, const Source& source,
                          platform::FileSystem& fs, const InstallLayout& layout) {
  // Fail before downloading rather than part-way with a full disk. Every
  // file takes whole blocks, so a release of many small files needs far
  // more than the sum of its sizes. A downloaded object passes through the
  // download cache and is then decoded beside its destination, so both
  // need room at once in the worst case; what a partial download already
  // holds is on the disk, and a folder store's object is read where it lies.
  const auto blocks = [block](int64_t bytes) { return (bytes + block - 1) / block * block; };
  // The download cache is listed once: asking after each object's partial
  // file would cost a release of many files as many lookups, nearly all in
  // vain. Should the listing fail, every object is asked after.
  const platform::DirListing cached = fs.ListDir(layout.DownloadsDir());
  const std::unordered_set<std::string> cached_names(cached.names.begin(), cached.names.end());
  SpaceAccount account;
  for (const ObjectJob& job : jobs) {
    const EngineFile& first = *job.targets.front().f;
    // A patch is downloaded like an object, in place of the object.
    const auto size = static_cast<int64_t>(job.patch ? job.patch->file.size : first.object_size);
    const std::string part_name =
        job.patch ? Hex(job.patch->file.sha256) + ".patch.part" : Hex(first.object_hash) + ".part";
    std::optional<int64_t> partial;
    if (cached.error || cached_names.contains(part_name)) {
      const std::string part = job.patch ? layout.DownloadPatchPart(job.patch->file.sha256)
                                         : layout.DownloadPart(first.object_hash);
      if (const auto got = fs.FileSize(part)) partial = *got;
    }
    // A partial file longer than its object is emptied, not continued.
    const int64_t resumed = partial && *partial <= size ? *partial : 0;
    if (partial || job.patch || !source.LocalPath(ObjectPath(first.object_hash))) {
      account.needed += blocks(size) - blocks(resumed);
    }
    account.present += resumed;
    for (const FetchTarget& t : job.targets) account.needed += blocks(static_cast<int64_t>(t.f->size));
  }
  return account;
}

}  // namespace

Assembly::Assembly(const Installer& installer, const Context& ctx, const Refreshed& refreshed,
                   const std::optional<Current>& current, UpdateResult& result)
    : in_(installer),
      ctx_(ctx),
      refreshed_(refreshed),
      component_(refreshed.component()),
      version_(refreshed.engine().version),
      build_id_(refreshed.engine().build_id),
      current_(current),
      result_(result),
      version_dir_(InstallLayout::VersionDir(version_)),
      partial_dir_(InstallLayout::PartialDir(version_dir_)),
      rebuild_(current && current->dir == version_dir_),
      staging_dir_(rebuild_ ? InstallLayout::RebuildDir(version_dir_) : partial_dir_),
      flush_each_(platform::FlushNeedsWriteAccess()) {}

std::string Assembly::Abs(std::string_view rel) const { return in_.layout_.Path(rel); }

Assembly::~Assembly() {
  // Downloads begun while planning that planning's failure left running.
  downloads_ctx_.Cancel();
}

Status Assembly::Run() {
  TRY(PrepareFolders());
  TRY(Plan());
  TRY(ChoosePatches());
  bytes_total_ = OrderJobs(plan_.jobs);
  TRY(Reserve(plan_.jobs));
  TRY(Download());
  RemoveStrays();
  TRY(Flush());
  TRY(Swap());
  return Record();
}

Status Assembly::PrepareFolders() {
  platform::FileSystem& fs = *in_.fs_;
  if (StagedFilesDir(in_.layout_, fs, current_, version_dir_) == version_dir_) {
    TRY(fs.RenameReplace(Abs(version_dir_), Abs(partial_dir_)));
  }
  TRY(fs.MakeDirs(Abs(staging_dir_)));
  return fs.MakeDirs(in_.layout_.DownloadsDir());
}

Status Assembly::Settled() {
  in_.ReportFileDone();
  const int64_t n = ++settled_;
  if (in_.hooks_.after_file) TRY(in_.hooks_.after_file(n));
  return {};
}

Status Assembly::Plan() {
  const auto file_count = static_cast<int64_t>(component_.files.size());
  in_.ReportPlanning(file_count);
  PlanInput input{.layout = &in_.layout_,
                  .fs = in_.fs_,
                  .current = &current_,
                  .files = component_.files,
                  .staging_dir = staging_dir_,
                  .flush_each = flush_each_,
                  .workers = HashWorkers(),
                  .settled = [this] { return Settled(); }};
  // An update from another version will most likely find copies a patch
  // can start from: the index is asked for now, beside the hashing, and
  // its answer taken once planning found one. A first install has no such
  // copy, and a rebuild of the installed version seldom: they ask only then.
  if (current_ && !rebuild_) {
    index_ahead_ = std::make_unique<PatchIndexAhead>(ctx_, *in_.settings_.source, version_);
  }
  // Files that no local copy can stand in for need no hashing: their
  // downloads begin now, while planning hashes the rest.
  SizePlan sized = PlanBySize(input);
  if (!sized.jobs.empty()) TRY(StartEarly(sized));
  input.decided = &sized.decided;
  // Hashing what is already in place is the silent stretch of a large
  // install: its files count on the progress line.
  Reporter* report = in_.settings_.report;
  if (report) report->BeginProgress("plan", file_count, 0);
  Result<AssemblyPlan> planned = PlanAssembly(input);
  if (report) report->EndProgress();
  if (!planned) return Fail(std::move(planned).error());
  plan_ = *std::move(planned);
  result_.reused += plan_.reused;
  return {};
}

Status Assembly::ChoosePatches() {
  // A file downloaded alone whose path has a local copy of another content
  // may come as a patch from that copy, when the store lists one. The index
  // is asked for only then, so a first install or a repair-like run asks
  // for nothing more.
  bool any_patchable = false;
  for (size_t i = 0; i < plan_.jobs.size() && !any_patchable; ++i) any_patchable = Patchable(plan_, i);
  if (any_patchable) {
    const InstallerSettings& settings = in_.settings_;
    TRY_ASSIGN(const PatchIndex index,
               index_ahead_ ? index_ahead_->Take(settings.report)
                            : LoadPatchIndex(ctx_, *settings.source, version_, settings.report));
    kvt::ChoosePatches(plan_, index);
  }
  index_ahead_.reset();  // not wanted after all: given up
  plan_.job_others = {};
  return {};
}

int64_t Assembly::OrderJobs(std::vector<ObjectJob>& jobs) const {
  std::vector<uint64_t> job_bytes;
  job_bytes.reserve(jobs.size());
  int64_t total = 0;
  for (const ObjectJob& job : jobs) {
    job_bytes.push_back(job.patch ? job.patch->file.size : job.targets.front().f->object_size);
    total += static_cast<int64_t>(job_bytes.back());
  }
  // Across a network, with several requests in flight, large and small
  // downloads go mixed, so that the line carries bytes while requests wait
  // their round trips; from a folder, or one at a time, in file order.
  if (in_.InFlight() > 1 && in_.settings_.source->DownloadsAtOnce() > 0) {
    std::vector<ObjectJob> ordered;
    ordered.reserve(jobs.size());
    for (const size_t i : LineOrder(job_bytes)) ordered.push_back(std::move(jobs[i]));
    jobs = std::move(ordered);
  }
  return total;
}

Status Assembly::Reserve(std::span<const ObjectJob> jobs) {
  platform::FileSystem& fs = *in_.fs_;
  const InstallLayout& layout = in_.layout_;
  // Measured once, before the first download: what the early downloads
  // take meanwhile is theirs, counted in needed_.
  if (!space_) space_ = fs.FreeSpace(layout.DownloadsDir());
  const auto& space = *space_;
  const int64_t block = space ? space->block_bytes : platform::DiskSpace{}.block_bytes;
  const SpaceAccount account = AccountSpace(jobs, block, *in_.settings_.source, fs, layout);
  needed_ += account.needed;
  if (space && space->free_bytes < needed_) {
    return Fail(Errorf("not enough disk space in %s: %d bytes needed, %d bytes free", layout.root(),
                       needed_, space->free_bytes));
  }
  bytes_present_ += account.present;
  return {};
}

const ObjectJob& Assembly::Job(size_t i) const {
  return i < early_.size() ? early_[i] : plan_.jobs[i - early_.size()];
}

Status Assembly::RunJob(size_t i) {
  TRY_ASSIGN(const int64_t n, FetchJob(i));
  transferred_ += n;
  if (i < early_.size()) early_done_ += static_cast<int64_t>(early_[i].targets.size());
  return {};
}

void Assembly::StartDownloads(size_t count) {
  if (!downloads_) {
    downloads_ = std::make_unique<GrowingPool>(downloads_ctx_, in_.InFlight(),
                                               [this](size_t i) { return RunJob(i); });
  }
  downloads_->Grow(count);
}

Status Assembly::StartEarly(SizePlan& sized) {
  early_ = std::move(sized.jobs);
  early_files_ = sized.files;
  early_bytes_ = OrderJobs(early_);
  TRY(Reserve(early_));
  const auto file_count = static_cast<int64_t>(component_.files.size());
  const int64_t bytes = early_bytes_;
  in_.ReportChange([&](StatusRecord& st) {
    st.files_total = file_count;
    st.bytes_total = bytes;
  });
  StartDownloads(early_.size());
  return {};
}

Result<int64_t> Assembly::FetchJob(size_t i) {
  const ObjectJob& job = Job(i);
  if (job.patch) {
    TRY_ASSIGN(const PatchedFetch got,
               in_.fetcher_.FetchPatched(downloads_ctx_, job.targets.front(), *job.patch));
    in_.fs_->StartFlush(job.targets.front().dst);
    if (got.patched) ++patched_;
    TRY(Settled());
    return got.transferred;
  }
  TRY_ASSIGN(const int64_t n, in_.fetcher_.FetchObject(downloads_ctx_, job.targets));
  // Each file is written to the disk from now on, while the others still
  // download, so the flush before the swap waits on little.
  for (const FetchTarget& t : job.targets) in_.fs_->StartFlush(t.dst);
  for (size_t k = 0; k < job.targets.size(); ++k) TRY(Settled());
  return n;
}

Status Assembly::Download() {
  const int64_t file_count = static_cast<int64_t>(component_.files.size());
  const int64_t files = early_files_ + plan_.to_download;
  const int64_t total = early_bytes_ + bytes_total_;
  in_.ReportChange([&](StatusRecord& st) {
    st.files_total = file_count;
    st.bytes_total = total;
  });
  in_.ReportPhase("download", Sprintf("%d files to download (%d bytes)", files, total));
  // A download resumed from an earlier run starts where that run stopped;
  // what the downloads begun while planning brought is done as well.
  Reporter* report = in_.settings_.report;
  if (report) {
    const int64_t early_bytes = early_.empty() ? 0 : report->Snapshot().bytes_done;
    report->BeginProgress("download", files, total, bytes_present_ + early_bytes);
    if (const int64_t done = early_done_.load(); done > 0) report->Progress(done, 0);
  }
  StartDownloads(early_.size() + plan_.jobs.size());
  const Status ran = downloads_->Finish();
  if (report) report->EndProgress();
  result_.patched += patched_.load();
  TRY(ran);
  result_.downloaded_bytes += transferred_.load();
  result_.downloaded = files;
  // The stray-file step below lists every path again.
  plan_.jobs = std::vector<ObjectJob>();
  early_ = std::vector<ObjectJob>();
  return {};
}

void Assembly::RemoveStrays() {
  // Stray files: anything in the staging folder the component does not list
  // (leftover temporary files, files of an older copy of this version).
  // Compared without letter case, as the player's file system would.
  std::set<std::string> expected;
  for (const EngineFile& f : component_.files) {
    expected.insert(LowerCase(Abs(staging_dir_ + "/" + f.path)));
  }
  for (const std::string& path : in_.fs_->WalkFiles(Abs(staging_dir_))) {
    if (!expected.contains(LowerCase(platform::CleanPath(path)))) (void)in_.fs_->RemoveFile(path);
  }
}

Status Assembly::Flush() {
  // Before anything names the new version, every file of it and every
  // folder entry that names one is on stable storage; only those, so that
  // what other programs have not yet written stays off this run's clock.
  // A hard link made this run shares an installed version's data, flushed
  // when that version was committed; a file found in place may be an
  // interrupted run's, never flushed, so it is flushed again. Where each
  // download was flushed as it was written, only the copies are left (a
  // file found in place was flushed by the run that wrote it, and reopened
  // could be refused: a link of a running program always is).
  std::vector<std::string> files;
  std::set<std::string> folders = {staging_dir_};
  size_t next_linked = 0;
  size_t next_copied = 0;
  std::string_view last_dir;
  for (size_t i = 0; i < component_.files.size(); ++i) {
    const std::string& path = component_.files[i].path;
    const bool linked = next_linked < plan_.linked.size() && plan_.linked[next_linked] == i;
    const bool copied = next_copied < plan_.copied.size() && plan_.copied[next_copied] == i;
    next_linked += linked ? 1 : 0;
    next_copied += copied ? 1 : 0;
    if (copied || (!linked && !flush_each_)) files.push_back(Abs(staging_dir_ + "/" + path));
    // The file's folder and those above it up to the staging folder; files
    // of one folder mostly follow each other, and a folder listed already
    // has its parents listed too.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) continue;
    std::string_view dir(path.data(), slash);
    if (dir == last_dir) continue;
    last_dir = dir;
    while (folders.insert(staging_dir_ + "/" + std::string(dir)).second) {
      const size_t up = dir.rfind('/');
      if (up == std::string_view::npos) break;
      dir = dir.substr(0, up);
    }
  }
  std::vector<std::string> folder_paths;
  folder_paths.reserve(folders.size());
  for (const std::string& rel : folders) folder_paths.push_back(Abs(rel));
  return in_.fs_->FlushFiles(files, folder_paths);
}

Status Assembly::Swap() {
  platform::FileSystem& fs = *in_.fs_;
  in_.ReportPhase("swap", "committing " + version_dir_);
  if (in_.hooks_.before_commit) TRY(in_.hooks_.before_commit());
  // The version folder's new entry is durable before the record names it.
  const std::string game_dir = platform::DirName(Abs(version_dir_));
  if (!rebuild_) {
    TRY(fs.RenameReplace(Abs(staging_dir_), Abs(version_dir_)));
    return fs.SyncDir(game_dir);
  }
  if (in_.Running(current_->dir, current_->entry)) return Fail(ErrPlayerRunning());
  // A run stopped between the two renames below leaves no version folder;
  // the complete rebuild folder then simply takes its place.
  const SystemTime now = std::chrono::system_clock::now();
  const std::string old = Abs(InstallLayout::ReplacedDir(version_dir_, Base36Stamp(now)));
  const bool had_version = fs.FileExists(Abs(version_dir_));
  if (had_version) TRY(fs.RenameReplace(Abs(version_dir_), old));
  if (const Status st = fs.RenameReplace(Abs(staging_dir_), Abs(version_dir_)); !st) {
    if (had_version) (void)fs.RenameReplace(old, Abs(version_dir_));
    return st;
  }
  TRY(fs.SyncDir(game_dir));
  if (had_version) (void)fs.RemoveAll(old);
  return {};
}

Status Assembly::Record() {
  // Before the record names the folder: a hold or a staged rollout that
  // keeps this version later works from this file. A held version rebuilt
  // has its file kept already.
  if (const std::string& bytes = refreshed_.engine_bytes(); !bytes.empty()) {
    TRY(KeepEngine(*in_.fs_, in_.layout_, version_dir_, bytes));
  }
  Current record;
  record.version = version_;
  record.dir = version_dir_;
  record.entry = component_.entry;
  record.channel = in_.settings_.channel;
  record.installed_at = FormatRFC3339(std::chrono::system_clock::now());
  if (current_ && !rebuild_) {
    const Current& cur = *current_;
    record.previous = PreviousVersion{cur.version, cur.dir, cur.build_id, cur.entry, cur.channel};
  } else if (current_) {
    record.previous = current_->previous;
  }
  record.build_id = build_id_;
  TRY(WriteCurrent(*in_.fs_, in_.layout_, record));
  in_.Cleanup(record);
  return {};
}

void Installer::Cleanup(const Current& record) const {
  std::set<std::string> keep = {record.dir};
  if (record.previous) keep.insert(record.previous->dir);
  for (const std::string& name : fs_->ListDir(layout_.GameDir()).names) {
    const std::string rel = InstallLayout::GameEntry(name);
    if (keep.contains(rel) || Running(rel, record.entry)) continue;
    (void)fs_->RemoveAll(layout_.Path(rel));
  }
  (void)fs_->RemoveAll(layout_.DownloadsDir());
  PruneKeptEngines(*fs_, layout_, record);
}

Status Installer::Assemble(const Context& ctx, const Refreshed& refreshed, const std::optional<Current>& current,
                           UpdateResult& result) const {
  return Assembly(*this, ctx, refreshed, current, result).Run();
}

}  // namespace kvt
