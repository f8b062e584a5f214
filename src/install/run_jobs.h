// runJobs: the download worker pool of assembling and repair. Jobs are handed
// out in list order through an unbuffered queue (a job goes out only when a
// worker is free), so work starts in file order; the first failure stops the
// handing-out, and steps already running finish on their own.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

  std::mutex mu;
  std::condition_variable cv;
  const Job* slot = nullptr;  // the job on offer; taken by setting it to null
  bool closed = false;
  std::optional<Error> first_error;

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      for (;;) {
        const Job* job;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return slot != nullptr || closed; });
          if (slot == nullptr) return;  // closed and drained
          job = slot;
          slot = nullptr;
        }
        cv.notify_all();
        Status st = step(*job);
        if (!st) {
          std::lock_guard lock(mu);
          if (!first_error) {
            first_error = std::move(st).error();
            pool.Cancel();
          }
          cv.notify_all();
        }
      }
    });
  }

  // The pool's context is also cancelled from outside (Ctrl+C reaches it
  // through ctx) without waking this condition variable, so waits re-check
  // it at a short interval.
  constexpr auto kRecheck = std::chrono::milliseconds(50);
  for (const Job& job : jobs) {
    std::unique_lock lock(mu);
    slot = &job;
    cv.notify_all();
    while (slot != nullptr && !pool.Cancelled()) cv.wait_for(lock, kRecheck);
    if (pool.Cancelled()) {
      slot = nullptr;  // withdraw an offer nobody took
      break;
    }
  }
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();

  const bool cancelled_from_outside = ctx.Cancelled();
  pool.Cancel();
  if (first_error) return Fail(*first_error);
  if (cancelled_from_outside) return Fail(Error::Cancelled());
  return {};
}

}  // namespace kvt
