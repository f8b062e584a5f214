// Verify and repair: checking the installed files against the signed ones,
// and fetching the damaged ones again.
#include <algorithm>

#include "base/format.h"
#include "install/in_order_pool.h"
#include "install/installer.h"
#include "install/download_run.h"
#include "install/file_hash.h"
#include "status/reporter.h"

namespace kvt {
namespace {

// A file's verdict, or nothing when it is good.
std::optional<std::string> Judge(const std::string& path, const EngineFile& f) {
  const auto h = HashFile(path);
  if (!h) return "missing";
  if (h->size != static_cast<int64_t>(f.size)) return Sprintf("size %d, signed %d", h->size, f.size);
  if (h->digest != f.hash) return "hash mismatch";
  return std::nullopt;
}

}  // namespace

Result<Verified> Installer::VerifyAgainst(const Refreshed& refreshed) const {
  std::optional<Current> current = ReadCurrent();
  if (!current) return Fail("nothing is installed");
  const Component& component = refreshed.component();
  const auto count = static_cast<int64_t>(component.files.size());
  ReportPhase("verify", Sprintf("hashing %d files of %s", count, current->dir));
  ReportChange([&](StatusRecord& st) {
    st.files_total = count;
    st.files_done = 0;
  });
  int64_t bytes = 0;
  for (const EngineFile& f : component.files) bytes += static_cast<int64_t>(f.size);
  Reporter* report = settings_.report;
  if (report) report->BeginProgress("verify", count, bytes);
  Verified out{*std::move(current), component, {}, refreshed.engine().version};
  // The files are hashed on every core; their verdicts are taken (and
  // reported) in the component's order, as one after another would give.
  const std::function<std::optional<std::string>(size_t)> judge = [&](size_t i) {
    return Judge(layout_.Path(out.current.dir + "/" + component.files[i].path), component.files[i]);
  };
  const std::function<Status(size_t, std::optional<std::string>&)> take =
      [&](size_t i, std::optional<std::string>& reason) -> Status {
    const EngineFile& f = component.files[i];
    if (reason) out.bad.push_back({f.path, *std::move(reason)});
    ReportFileDone();
    if (report) report->Progress(0, static_cast<int64_t>(f.size));
    return {};
  };
  // take never fails, so neither does the walk.
  (void)ForEachInOrder<std::optional<std::string>>(component.files.size(), HashWorkers(), judge, take);
  // The caller prints the findings next; the line must be gone by then.
  if (report) report->EndProgress();
  std::sort(out.bad.begin(), out.bad.end(),
            [](const BadFile& a, const BadFile& b) { return a.path < b.path; });
  return out;
}

Result<Verified> Installer::Verify(const Context& ctx) const {
  TRY_ASSIGN(const Refreshed refreshed, Refresh(ctx));
  return VerifyAgainst(refreshed);
}

Result<UpdateResult> Installer::Repair(const Context& ctx) const {
  const auto start = std::chrono::steady_clock::now();
  TRY_ASSIGN(Refreshed refreshed, Refresh(ctx));
  const std::optional<Current> recorded = ReadCurrent();
  const uint32_t version = refreshed.engine().version;
  if (!recorded || recorded->version != version || recorded->channel != settings_.channel) {
    // Repairing would compare the installed files with another version's
    // list and fetch every file that differs into the wrong folder; an
    // update installs the signed version whole, beside the installed one.
    // The same version of another channel is another release too.
    if (recorded && settings_.report && recorded->version != version) {
      settings_.report->Notice(Sprintf("engine v%d is installed, not the newest signed version v%d: "
                                       "updating to v%d instead of repairing file by file",
                                       recorded->version, version, version));
    } else if (recorded && settings_.report) {
      settings_.report->Notice(Sprintf("engine v%d of channel %q is installed, not channel %q's: "
                                       "updating instead of repairing file by file",
                                       version, recorded->channel, settings_.channel));
    }
    return UpdateFrom(ctx, std::move(refreshed), start);
  }
  // The findings come from the same refresh as the version check, so a
  // release published meanwhile can never land its files in this folder.
  TRY_ASSIGN(const Verified verified, VerifyAgainst(refreshed));
  const Current& record = verified.current;
  const Component& component = verified.component;
  UpdateResult result;
  result.version = record.version;
  result.build_id = record.build_id;
  result.files = static_cast<int64_t>(component.files.size());
  if (verified.bad.empty()) {
    result.up_to_date = true;
    result.duration = std::chrono::steady_clock::now() - start;
    ReportPhase("done", Sprintf("all %d files of engine v%d verified", result.files, record.version));
    return result;
  }
  if (Running(record.dir, record.entry)) return Fail(ErrPlayerRunning());
  TRY(fs_->MakeDirs(layout_.DownloadsDir()));

  struct RepairJob {
    const EngineFile* f;
    std::string dst;
  };
  std::vector<RepairJob> jobs;
  int64_t total = 0;
  for (const BadFile& bad : verified.bad) {
    const EngineFile* f = component.Find(bad.path);
    jobs.push_back({f, layout_.Path(record.dir + "/" + bad.path)});
    total += static_cast<int64_t>(f->object_size);
    result.repaired.push_back(bad.path + " (" + bad.reason + ")");
  }
  ReportChange([&](StatusRecord& st) {
    st.bytes_total = total;
    st.bytes_done = 0;
  });
  ReportPhase("repair", Sprintf("fetching %d damaged files (%d bytes)", jobs.size(), total));
  Reporter* report = settings_.report;
  const DownloadLine line{.step = "repair", .files = static_cast<int64_t>(jobs.size()), .bytes = total};
  const auto fetch = [&](size_t i) -> Result<int64_t> {
    const RepairJob& job = jobs[i];
    // The fetched file is written beside the damaged one and takes its name
    // by one rename once it matches: a failure keeps the damaged file rather
    // than losing it, and a hard-linked copy in another version is never
    // written into.
    TRY_ASSIGN(const int64_t n, fetcher_.FetchFile(ctx, job.dst, *job.f));
    if (report) report->Progress(1, 0);
    return n;
  };
  TRY_ASSIGN(result.downloaded_bytes,
             DownloadWithProgress(ctx, report, line, InFlight(), jobs.size(), fetch));
  result.downloaded = static_cast<int64_t>(jobs.size());
  (void)fs_->RemoveAll(layout_.DownloadsDir());
  result.duration = std::chrono::steady_clock::now() - start;
  ReportPhase("done", Sprintf("repaired %d of %d files", result.downloaded, result.files));
  return result;
}

}  // namespace kvt
