#include "install/assembly_plan.h"

#include <array>
#include <map>
#include <utility>

#include "base/worker_pool.h"
#include "install/file_hash.h"
#include "install/in_order_pool.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/temp_name.h"

namespace kvt {
namespace {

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

// Puts the matching local copy in place at dst; true when as a hard link.
Result<bool> PlaceLocalCopy(platform::FileSystem& fs, const std::string& candidate,
                            const std::string& dst) {
  (void)fs.RemoveFile(dst);
  TRY(fs.MakeDirs(platform::DirName(dst)));
  // A hard link shares the data without copying it; installed files are
  // never written in place, so the shared file never changes under either.
  if (fs.HardLink(candidate, dst)) return true;
  TRY(CopyFile(fs, candidate, dst));
  return false;
}

// Takes one file's local copy into plan: puts it in place, or adds the file
// to the job of its object. dst is taken along by a file to download.
class Planner {
 public:
  explicit Planner(const PlanInput& in) : in_(in) {}

  Status Take(size_t i, const EngineFile& f, std::string& dst, LocalCopy& local) {
    if (local.found()) {
      if (!local.in_place && in_.place) {
        TRY_ASSIGN(const bool linked, PlaceLocalCopy(*in_.fs, local.candidate, dst));
        (linked ? plan_.linked : plan_.copied).push_back(i);
      }
      ++plan_.reused;
      return in_.settled ? in_.settled() : Status{};
    }
    ++plan_.to_download;
    const auto key = std::make_pair(f.object_hash, f.object_size);
    if (const auto it = job_of_object_.find(key); it != job_of_object_.end()) {
      plan_.jobs[it->second].targets.push_back({std::move(dst), &f, in_.flush_each});
      return {};
    }
    job_of_object_.emplace(key, plan_.jobs.size());
    plan_.jobs.push_back({{{std::move(dst), &f, in_.flush_each}}, nullptr});
    plan_.job_others.push_back(std::move(local.others));
    return {};
  }

  AssemblyPlan Done() && { return std::move(plan_); }

 private:
  const PlanInput& in_;
  AssemblyPlan plan_;
  std::map<std::pair<Bytes32, uint64_t>, size_t> job_of_object_;
};

}  // namespace

std::string StagedFilesDir(const InstallLayout& layout, platform::FileSystem& fs,
                           const std::optional<Current>& current, const std::string& version_dir) {
  if (current && current->dir == version_dir) return InstallLayout::RebuildDir(version_dir);
  const std::string partial_dir = InstallLayout::PartialDir(version_dir);
  if (fs.FileExists(layout.Path(version_dir)) && !fs.FileExists(layout.Path(partial_dir))) {
    return version_dir;
  }
  return partial_dir;
}

SizePlan PlanBySize(const PlanInput& in) {
  const size_t n = in.files.size();
  std::vector<std::string_view> paths;
  paths.reserve(n);
  for (const EngineFile& f : in.files) paths.emplace_back(f.path);
  const std::optional<Current>& current = *in.current;
  std::vector<std::string> dirs = {in.layout->Path(in.staging_dir)};
  if (current) dirs.push_back(in.layout->Path(current->dir));
  if (current && current->previous) dirs.push_back(in.layout->Path(current->previous->dir));
  // One size query per file and folder: the folders' queries run side by
  // side (a folder that is not there answers at once).
  std::vector<std::vector<int64_t>> sizes(dirs.size());
  const auto query = [&](size_t d) -> Status {
    sizes[d] = in.fs->FileSizes(dirs[d], paths);
    return {};
  };
  // Querying never fails, so neither does the pool.
  (void)ForEachIndex(Context(), dirs.size(), static_cast<int64_t>(dirs.size()), query);

  const auto must_download = [&](size_t i) {
    if (sizes[0][i] == static_cast<int64_t>(in.files[i].size)) return false;
    for (size_t d = 1; d < dirs.size(); ++d) {
      if (sizes[d][i] >= 0) return false;
    }
    return true;
  };
  // Objects with a file that hashing must decide stay with planning whole.
  using ObjectKey = std::pair<Bytes32, uint64_t>;
  std::map<ObjectKey, bool> all_sure;
  std::vector<bool> sure(n);
  for (size_t i = 0; i < n; ++i) {
    sure[i] = must_download(i);
    const ObjectKey key{in.files[i].object_hash, in.files[i].object_size};
    const auto [it, added] = all_sure.emplace(key, sure[i]);
    if (!added) it->second = it->second && sure[i];
  }
  SizePlan out;
  out.decided.assign(n, false);
  std::map<ObjectKey, size_t> job_of_object;
  for (size_t i = 0; i < n; ++i) {
    const EngineFile& f = in.files[i];
    const ObjectKey key{f.object_hash, f.object_size};
    if (!all_sure.at(key)) continue;
    out.decided[i] = true;
    ++out.files;
    FetchTarget target{in.layout->Path(in.staging_dir + "/" + f.path), &f, in.flush_each};
    if (const auto it = job_of_object.find(key); it != job_of_object.end()) {
      out.jobs[it->second].targets.push_back(std::move(target));
      continue;
    }
    job_of_object.emplace(key, out.jobs.size());
    out.jobs.push_back({{std::move(target)}, nullptr});
  }
  return out;
}

Result<AssemblyPlan> PlanAssembly(const PlanInput& in) {
  std::vector<std::string> dsts;
  dsts.reserve(in.files.size());
  for (const EngineFile& f : in.files) dsts.push_back(in.layout->Path(in.staging_dir + "/" + f.path));
  // Hashing the local copies is most of planning: it runs on the workers,
  // ahead of the walk, which still links, counts and reports each file in
  // the files' order.
  const auto decided = [&](size_t i) { return in.decided != nullptr && (*in.decided)[i]; };
  const std::function<LocalCopy(size_t)> find = [&](size_t i) {
    if (decided(i)) return LocalCopy{};
    return FindLocalCopy(*in.layout, dsts[i], *in.current, in.files[i]);
  };
  Planner planner(in);
  const std::function<Status(size_t, LocalCopy&)> take = [&](size_t i, LocalCopy& local) {
    if (decided(i)) return Status{};
    return planner.Take(i, in.files[i], dsts[i], local);
  };
  TRY(ForEachInOrder<LocalCopy>(in.files.size(), in.workers, find, take));
  return std::move(planner).Done();
}

bool Patchable(const AssemblyPlan& plan, size_t i) {
  return plan.jobs[i].targets.size() == 1 && !plan.job_others[i].empty();
}

void ChoosePatches(AssemblyPlan& plan, const PatchIndex& index) {
  for (size_t i = 0; i < plan.jobs.size(); ++i) {
    if (!Patchable(plan, i)) continue;
    const EngineFile& f = *plan.jobs[i].targets.front().f;
    for (const OtherCopy& copy : plan.job_others[i]) {
      const PatchFile* p = index.Find(copy.hash, f.hash);
      if (p != nullptr && p->size < f.object_size) {
        plan.jobs[i].patch = std::make_unique<PatchPlan>(PatchPlan{copy.path, copy.hash, *p});
        break;
      }
    }
  }
}

}  // namespace kvt
