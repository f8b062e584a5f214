#include "cli/outcome.h"

#include "base/json_writer.h"

namespace kvt::cli {

std::string ResultLine(const UpdateResult& r) {
  const int64_t ns = r.duration.count();
  const double seconds = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  JsonWriter w;
  w.BeginObject()
      .Member("buildId", r.build_id)
      .Member("downloaded", r.downloaded)
      .Member("downloadedBytes", r.downloaded_bytes)
      .Member("files", r.files)
      .Member("patched", r.patched)
      .Member("repaired", static_cast<int64_t>(r.repaired.size()))
      .Member("reused", r.reused)
      .Member("seconds", seconds)
      .Member("upToDate", r.up_to_date)
      .Member("version", r.version)
      .EndObject();
  return "result " + w.str() + "\n";
}

std::string CheckResultLine(const CheckResult& r) {
  JsonWriter w;
  w.BeginObject()
      .Member("buildId", r.build_id)
      .Member("downloadBytes", r.download_bytes)
      .Member("downloadFiles", r.download_files)
      .Member("files", r.files);
  if (!r.held_back.empty()) w.Member("heldBack", r.held_back).Member("heldVersion", r.held_version);
  w.Member("installedVersion", r.installed_version)
      .Member("patched", r.patched)
      .Member("reused", r.reused)
      .Member("updateAvailable", r.update_available)
      .Member("version", r.version)
      .EndObject();
  return "result " + w.str() + "\n";
}

int ReportFailure(Reporter& reporter, const Error& err) {
  const int code = ExitCodeFor(err);
  reporter.FailCode(err, code);
  // Stopping is no loss: say so, so that nobody starts over by hand.
  if (Is(err, ErrorKind::kCancelled)) {
    reporter.Notice("stopped; what was downloaded is kept, and the next run continues where this one stopped");
  }
  return code;
}

std::string FinishStatusFile(Reporter& reporter) {
  const Status written = reporter.FlushStatusFile();
  if (written) return "";
  // The exit code stays the run's own: an install that succeeded did, and
  // a failure keeps its code. What a front end polling the file would miss
  // is said here instead of being lost.
  return "warning: the status file still shows an earlier status, not this run's \"" +
         HumanLine(reporter.Snapshot()) + "\": " + written.error().text() + "\n";
}

}  // namespace kvt::cli
