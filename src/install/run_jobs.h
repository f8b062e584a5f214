// runJobs: the download worker pool of assembling and repair. Jobs are handed
// out in list order, each only when a worker is free to take it, so work
// starts in file order; the first failure stops the handing-out, and steps
// already running finish on their own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kvt {

// Runs step(job) for every job on `parallel` workers (4 when below 1; never
// more workers than jobs, since an idle one would only wait). Returns the
// first step error; else the cancellation error when ctx was cancelled; else
// success. Steps receive ctx itself, not the pool's own cancellation, so a
// failure elsewhere does not interrupt them.
template <typename Job>
Status RunJobs(const Context& ctx, int64_t parallel, std::span<const Job> jobs,
               const std::function<Status(const Job&)>& step) {
  if (parallel < 1) parallel = 4;
  const size_t workers = std::min<size_t>(static_cast<size_t>(parallel), jobs.size());
  const Context pool = ctx.WithCancel();

  // A free worker takes the next job itself: the list position is the whole
  // queue. Handing each job across through a lock and a condition variable
  // cost several wake-ups per job, which for a release of many small files
  // weighed more than the files' own work.
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<Error> first_error;
  const auto work = [&] {
    while (!pool.Cancelled()) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= jobs.size()) return;
      Status st = step(jobs[i]);
      if (!st) {
        std::lock_guard lock(mu);
        if (!first_error) {
          first_error = std::move(st).error();
          pool.Cancel();
        }
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
  }

  const bool cancelled_from_outside = ctx.Cancelled();
  pool.Cancel();
  if (first_error) return Fail(*first_error);
  if (cancelled_from_outside) return Fail(Error::Cancelled());
  return {};
}

}  // namespace kvt
