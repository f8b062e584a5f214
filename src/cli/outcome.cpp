#include "cli/outcome.h"

#include "base/json_writer.h"

namespace kvt::cli {

std::string ResultLine(const UpdateResult& r) {
  const int64_t ns = r.Duration.count();
  const double seconds = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  JsonWriter w;
  w.BeginObject()
      .Member("buildId", r.BuildID)
      .Member("downloaded", r.Downloaded)
      .Member("downloadedBytes", r.DownloadedBytes)
      .Member("files", r.Files)
      .Member("repaired", static_cast<int64_t>(r.Repaired.size()))
      .Member("reused", r.Reused)
      .Member("seconds", seconds)
      .Member("upToDate", r.UpToDate)
      .Member("version", r.Version)
      .EndObject();
  return "result " + w.str() + "\n";
}

int ReportFailure(Reporter& reporter, const Error& err) {
  const int code = ExitCodeFor(err);
  reporter.FailCode(err, code);
  return code;
}

}  // namespace kvt::cli
