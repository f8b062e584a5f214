// Assembling a version: stage it beside the installed one, reuse what local
// copies already match, download the rest on the worker pool, remove strays,
// swap the staging folder in and record it. Nothing before the swap touches
// the installed version, so an interruption leaves it as it was, and the next
// run continues from the staging folder.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/format.h"
#include "base/hex.h"
#include "install/in_order_pool.h"
#include "install/installer.h"
#include "install/line_order.h"
#include "install/run_jobs.h"
#include "status/reporter.h"
#include "store/source.h"
#include "platform/file.h"
#include "platform/flush_fs.h"
#include "platform/path.h"
#include "platform/temp_name.h"
#include "release/content_address.h"
#include "release/engine.h"
#include "release/patch_index.h"
#include "base/lower_case.h"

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

// Where a file can be taken from without downloading it: already in place at
// its destination, or a local copy (the current, then the previous version's
// file of the same path), the first whose size and hash are the signed ones.
// When none matches, the copies that were found are kept with their hashes.
struct LocalCopy {
  bool in_place = false;
  std::string candidate;  // empty: no copy matches
  std::vector<OtherCopy> others;
  bool found() const { return in_place || !candidate.empty(); }
};

LocalCopy FindLocalCopy(const InstallLayout& layout, const std::string& dst,
                        const std::optional<Current>& current, const EngineFile& f) {
  if (MatchesSigned(dst, f)) return {.in_place = true, .candidate = {}, .others = {}};
  if (!current) return {};
  LocalCopy out;
  // Each copy is hashed once: its hash answers both whether it is the signed
  // file and which patch could start from it.
  const auto try_copy = [&](const std::string& dir) {
    std::string path = layout.Path(dir + "/" + f.path);
    const auto h = HashFile(path);
    if (!h) return false;
    if (h->digest == f.hash && h->size == static_cast<int64_t>(f.size)) {
      out.candidate = std::move(path);
      out.others.clear();
      return true;
    }
    out.others.push_back({std::move(path), h->digest});
    return false;
  };
  if (!try_copy(current->dir) && current->previous) try_copy(current->previous->dir);
  return out;
}

// The patch listed in index for a file to download alone, from one of its
// other local copies, when it costs less than the file's object.
std::optional<PatchPlan> ChoosePatch(const PatchIndex& index, const EngineFile& f,
                                     const std::vector<OtherCopy>& others) {
  for (const OtherCopy& copy : others) {
    const PatchFile* p = index.Find(copy.hash, f.hash);
    if (p != nullptr && p->size < f.object_size) return PatchPlan{copy.path, copy.hash, *p};
  }
  return std::nullopt;
}

// Copies src to dst through a temporary file and a rename, so dst is never
// seen half-written. Not flushed: the copy is only a stand-in for a link.
Status CopyFile(platform::FileSystem& fs, const std::string& src, const std::string& dst) {
  TRY_ASSIGN(platform::File in, fs.OpenRead(src));
  const std::string tmp = platform::TempPathBeside(dst);
  TRY_ASSIGN(platform::File out, fs.OpenWrite(tmp));
  TRY(out.Truncate(0));
  std::array<char, 256 * 1024> buf;
  for (;;) {
    TRY_ASSIGN(const size_t n, in.Read(buf));
    if (n == 0) break;
    TRY(out.Write(std::string_view(buf.data(), n)));
  }
  TRY(out.Close());
  const Status st = fs.RenameReplace(tmp, dst);
  if (!st) (void)fs.RemoveFile(tmp);
  return st;
}

// Puts the matching local copy in place at dst.
Status PlaceLocalCopy(platform::FileSystem& fs, const std::string& candidate, const std::string& dst) {
  (void)fs.RemoveFile(dst);
  TRY(fs.MakeDirs(platform::DirName(dst)));
  // A hard link shares the data without copying it; installed files are
  // never written in place, so the shared file never changes under either.
  if (!fs.HardLink(candidate, dst)) TRY(CopyFile(fs, candidate, dst));
  return {};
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

// The store's index of patches towards engine targets version, or an empty
// one. Patches only save bytes, so an index that is missing, unreadable or
// damaged costs nothing but a line saying so; only a cancellation stops.
Result<PatchIndex> LoadPatchIndex(const Context& ctx, Source& source, uint32_t version,
                                  Reporter* report) {
  const auto fetched = source.Fetch(ctx, PatchIndexPath(version), kMaxPatchIndexBytes);
  if (!fetched && Is(fetched.error(), ErrorKind::kCancelled)) return Fail(fetched.error());
  Result<PatchIndex> index = fetched ? (fetched->found ? ParsePatchIndex(fetched->data) : PatchIndex{})
                                     : Result<PatchIndex>(Fail(fetched.error()));
  if (!index) {
    if (report) {
      report->Notice(Sprintf("%s: %s; downloading whole files", PatchIndexPath(version), index.error().text()));
    }
    return PatchIndex{};
  }
  return index;
}

}  // namespace

void Installer::Cleanup(const Current& record) const {
  std::set<std::string> keep = {record.dir};
  if (record.previous) keep.insert(record.previous->dir);
  for (const std::string& name : fs_->ListDir(layout_.GameDir()).names) {
    const std::string rel = InstallLayout::GameEntry(name);
    if (keep.contains(rel) || Running(rel, record.entry)) continue;
    (void)fs_->RemoveAll(layout_.Path(rel));
  }
  (void)fs_->RemoveAll(layout_.DownloadsDir());
}

Status Installer::Assemble(const Context& ctx, const Component& component, uint32_t version,
                           const std::string& build_id, const std::optional<Current>& current,
                           UpdateResult& result) const {
  const auto abs = [this](std::string_view rel) { return layout_.Path(rel); };
  const std::string version_dir = InstallLayout::VersionDir(version);
  const std::string partial_dir = InstallLayout::PartialDir(version_dir);
  const bool rebuild = current && current->dir == version_dir;
  const std::string staging_dir = rebuild ? InstallLayout::RebuildDir(version_dir) : partial_dir;
  if (!rebuild && fs_->FileExists(abs(version_dir)) && !fs_->FileExists(abs(partial_dir))) {
    TRY(fs_->RenameReplace(abs(version_dir), abs(partial_dir)));
  }
  TRY(fs_->MakeDirs(abs(staging_dir)));
  TRY(fs_->MakeDirs(layout_.DownloadsDir()));

  const auto file_count = static_cast<int64_t>(component.files.size());
  // The counters are this attempt's: an update retried while a player runs
  // (-wait) counts its files and bytes from zero again.
  ReportChange([](StatusRecord& st) {
    st.files_done = 0;
    st.bytes_done = 0;
  });
  ReportPhase("plan", Sprintf("comparing %d files with the local install", file_count));
  std::atomic<int64_t> in_place{0};
  const auto settled = [&]() -> Status {
    ReportFileDone();
    const int64_t n = ++in_place;
    if (hooks_.after_file) TRY(hooks_.after_file(n));
    return {};
  };

  // Files that share an object become one job, so each object is downloaded
  // once and no two workers ever write one partial file.
  std::vector<ObjectJob> jobs;
  // The other local copies of each job's first file: where a patch could
  // start from.
  std::vector<std::vector<OtherCopy>> job_others;
  std::map<std::pair<Bytes32, uint64_t>, size_t> job_of_object;
  int64_t files_to_download = 0;
  // Hashing the local copies is most of planning: it runs on every core,
  // ahead of this loop, which still links, counts and reports each file in
  // the component's order.
  // Downloaded files are made durable all at once before the swap, where
  // the system can flush a whole file system; each was checked against its
  // signed hash before it took its name, either way.
  const bool flush_each = !platform::CanFlushFileSystem();
  std::vector<std::string> dsts;
  dsts.reserve(component.files.size());
  for (const EngineFile& f : component.files) dsts.push_back(abs(staging_dir + "/" + f.path));
  const std::function<LocalCopy(size_t)> find = [&](size_t i) {
    return FindLocalCopy(layout_, dsts[i], current, component.files[i]);
  };
  const std::function<Status(size_t, LocalCopy&)> plan = [&](size_t i, LocalCopy& local) -> Status {
    const EngineFile& f = component.files[i];
    // Planned once: a file to download takes its path along.
    std::string& dst = dsts[i];
    if (local.found()) {
      if (!local.in_place) TRY(PlaceLocalCopy(*fs_, local.candidate, dst));
      ++result.reused;
      return settled();
    }
    ++files_to_download;
    const auto key = std::make_pair(f.object_hash, f.object_size);
    if (const auto it = job_of_object.find(key); it != job_of_object.end()) {
      jobs[it->second].targets.push_back({std::move(dst), &f, flush_each});
      return {};
    }
    job_of_object.emplace(key, jobs.size());
    jobs.push_back({{{std::move(dst), &f, flush_each}}, nullptr});
    job_others.push_back(std::move(local.others));
    return {};
  };
  // Hashing what is already in place is the silent stretch of a large
  // install: its files count on the progress line.
  if (settings_.report) settings_.report->BeginProgress("plan", file_count, 0);
  const Status planned = ForEachInOrder<LocalCopy>(component.files.size(), HashWorkers(), find, plan);
  if (settings_.report) settings_.report->EndProgress();
  TRY(planned);

  // A file downloaded alone whose path has a local copy of another content
  // may come as a patch from that copy, when the store lists one. The index
  // is asked for only then, so a first install or a repair-like run asks
  // for nothing more.
  const auto patchable = [&](size_t i) { return jobs[i].targets.size() == 1 && !job_others[i].empty(); };
  bool any_patchable = false;
  for (size_t i = 0; i < jobs.size() && !any_patchable; ++i) any_patchable = patchable(i);
  if (any_patchable) {
    TRY_ASSIGN(const PatchIndex index, LoadPatchIndex(ctx, *settings_.source, version, settings_.report));
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (!patchable(i)) continue;
      if (auto patch = ChoosePatch(index, *jobs[i].targets.front().f, job_others[i])) {
        jobs[i].patch = std::make_unique<PatchPlan>(std::move(*patch));
      }
    }
  }
  job_others = {};
  job_of_object = {};
  dsts = {};
  std::vector<uint64_t> job_bytes;
  job_bytes.reserve(jobs.size());
  for (const ObjectJob& job : jobs) {
    job_bytes.push_back(job.patch ? job.patch->file.size : job.targets.front().f->object_size);
  }
  const int64_t total = static_cast<int64_t>(std::accumulate(job_bytes.begin(), job_bytes.end(), uint64_t{0}));
  // Across a network, with several requests in flight, large and small
  // downloads go mixed, so that the line carries bytes while requests wait
  // their round trips; from a folder, or one at a time, in file order.
  if (InFlight() > 1 && settings_.source->DownloadsAtOnce() > 0) {
    std::vector<ObjectJob> ordered;
    ordered.reserve(jobs.size());
    for (const size_t i : LineOrder(job_bytes)) ordered.push_back(std::move(jobs[i]));
    jobs = std::move(ordered);
  }

  const auto space = fs_->FreeSpace(layout_.DownloadsDir());
  const SpaceAccount account =
      AccountSpace(jobs, space ? space->block_bytes : platform::DiskSpace{}.block_bytes, *settings_.source, *fs_,
                   layout_);
  if (space && space->free_bytes < account.needed) {
    return Fail(Errorf("not enough disk space in %s: %d bytes needed, %d bytes free", layout_.root(),
                       account.needed, space->free_bytes));
  }
  ReportChange([&](StatusRecord& st) {
    st.files_total = file_count;
    st.bytes_total = total;
  });
  ReportPhase("download", Sprintf("%d files to download (%d bytes)", files_to_download, total));
  Reporter* report = settings_.report;
  // A download resumed from an earlier run starts where that run stopped.
  if (report) report->BeginProgress("download", files_to_download, total, account.present);

  std::atomic<int64_t> downloaded_bytes{0};
  std::atomic<int64_t> patched{0};
  const std::function<Status(const ObjectJob&)> step = [&](const ObjectJob& job) -> Status {
    if (job.patch) {
      TRY_ASSIGN(const PatchedFetch got, fetcher_.FetchPatched(ctx, job.targets.front(), *job.patch));
      downloaded_bytes += got.transferred;
      if (got.patched) ++patched;
      return settled();
    }
    TRY_ASSIGN(const int64_t n, fetcher_.FetchObject(ctx, job.targets));
    downloaded_bytes += n;
    for (size_t i = 0; i < job.targets.size(); ++i) TRY(settled());
    return {};
  };
  const Status ran = RunJobs<ObjectJob>(ctx, InFlight(), jobs, step);
  if (report) report->EndProgress();
  result.downloaded_bytes += downloaded_bytes.load();
  result.patched += patched.load();
  TRY(ran);
  result.downloaded = files_to_download;
  jobs = std::vector<ObjectJob>();  // the stray-file step below lists every path again

  // Stray files: anything in the staging folder the component does not list
  // (leftover temporary files, files of an older copy of this version).
  // Compared without letter case, as the player's file system would.
  std::set<std::string> expected;
  for (const EngineFile& f : component.files) expected.insert(LowerCase(abs(staging_dir + "/" + f.path)));
  for (const std::string& path : fs_->WalkFiles(abs(staging_dir))) {
    if (!expected.contains(LowerCase(platform::CleanPath(path)))) (void)fs_->RemoveFile(path);
  }

  // The one flush of every file of the new version, copies and links
  // included, before anything points at it.
  if (!flush_each) TRY(fs_->FlushFileSystem(abs(staging_dir)));

  ReportPhase("swap", "committing " + version_dir);
  if (hooks_.before_commit) TRY(hooks_.before_commit());
  if (rebuild) {
    if (Running(current->dir, current->entry)) return Fail(ErrPlayerRunning());
    // A run stopped between the two renames below leaves no version folder;
    // the complete rebuild folder then simply takes its place.
    const SystemTime now = std::chrono::system_clock::now();
    const std::string old = abs(InstallLayout::ReplacedDir(version_dir, Base36Stamp(now)));
    const bool had_version = fs_->FileExists(abs(version_dir));
    if (had_version) TRY(fs_->RenameReplace(abs(version_dir), old));
    if (const Status st = fs_->RenameReplace(abs(staging_dir), abs(version_dir)); !st) {
      if (had_version) (void)fs_->RenameReplace(old, abs(version_dir));
      return st;
    }
    if (had_version) (void)fs_->RemoveAll(old);
  } else {
    TRY(fs_->RenameReplace(abs(staging_dir), abs(version_dir)));
  }

  Current record;
  record.version = version;
  record.dir = version_dir;
  record.entry = component.entry;
  record.installed_at = FormatRFC3339(std::chrono::system_clock::now());
  if (current && !rebuild) {
    record.previous = PreviousVersion{current->version, current->dir, current->build_id, current->entry};
  } else if (current) {
    record.previous = current->previous;
  }
  record.build_id = build_id;
  TRY(WriteCurrent(*fs_, layout_, record));
  Cleanup(record);
  return {};
}

}  // namespace kvt
