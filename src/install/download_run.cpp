/*
 * Runs numbered download jobs on the worker pool inside one progress line and sums the bytes they
 * report.
 */
#include "install/download_run.h"

#include <atomic>

#include "base/worker_pool.h"
#include "status/reporter.h"

namespace kvt {

Result<int64_t> DownloadWithProgress(const Context& ctx, Reporter* report, const DownloadLine& line,
                                     int64_t in_flight, size_t count,
                                     const std::function<Result<int64_t>(size_t)>& fetch) {
  if (report) report->BeginProgress(line.step, line.files, line.bytes, line.present);
  // Atomic because jobs on several workers add to it; a failed job returns before adding.
  std::atomic<int64_t> transferred{0};
  const auto run = [&](size_t i) -> Status {
    TRY_ASSIGN(const int64_t n, fetch(i));
    transferred += n;
    return {};
  };
  // The failure that stopped the handing-out is the one the user hears of.
  const Status ran = ForEachIndex(ctx, count, in_flight, run, PoolError::kFirstToFail);
  // Comes before ran is examined, so the line is closed after a failure too.
  if (report) report->EndProgress();
  TRY(ran);
  return transferred.load();
}

}  // namespace kvt
