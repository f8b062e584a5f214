// A download run: the download step of assembling and of repair. Fetches a
// list of jobs on the worker pool with the step's progress line open, and
// counts the bytes the store transferred.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kvt {

class Reporter;

// The progress line of a download run: its step (the phase), its totals,
// and the bytes that partial downloads of earlier runs already hold, done
// from the start but not part of the rate.
struct DownloadLine {
  std::string_view step;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t present = 0;
};

// Calls fetch(i) for every job i below count with `in_flight` of them at
// once, jobs handed out in order. The first failure stops the handing-out;
// jobs already running finish on their own. fetch returns the bytes the
// store transferred for the job. Returns the sum of those, else the first
// error, else the cancellation error when ctx was cancelled. report
// (absent: nothing is told) shows line while the jobs run.
Result<int64_t> DownloadWithProgress(const Context& ctx, Reporter* report, const DownloadLine& line,
                                     int64_t in_flight, size_t count,
                                     const std::function<Result<int64_t>(size_t)>& fetch);

}  // namespace kvt
