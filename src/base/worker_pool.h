// Worker pool: work on the items 0..count-1 of a list, spread over a few
// threads, the calling thread among them. Installing's downloads and size
// queries and publishing's hashing and compressing all run through it. A
// free worker takes the next index itself, so items start in list order and
// the position in the list is the whole queue: handing each item across
// through a lock and a condition variable cost several wake-ups per item,
// which for a release of many small files weighed more than their own work.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kvt {

// Which error a pool returns when several items fail.
enum class PoolError {
  kFirstToFail,  // the first failure in time
  kLowestIndex,  // the failure of the lowest index, whatever the timing
};

// One worker per hardware thread: for work that keeps a core busy.
inline size_t HardwareWorkers() { return std::max(1u, std::thread::hardware_concurrency()); }

// What a worker keeps from item to item when it needs nothing.
struct NoWorkerState {};

// Calls work(state, i) (or work(i)) for every i below count on up to
// `workers` threads (below 1: HardwareWorkers()), the calling thread among
// them, and never more threads than items, since an idle one would only wait. Each
// thread has a State of its own that it reuses from item to item. A thread
// the system refuses only means fewer workers.
//
// The first failure stops the handing-out, as does a cancellation of ctx;
// items already running finish on their own (they see ctx, not the pool's
// own cancellation, so a failure elsewhere does not interrupt them).
// Returns the error keep picks; else the cancellation error when ctx was
// cancelled; else success. work must be safe to call from several threads
// at once.
template <typename State = NoWorkerState, typename Work>
Status ForEachIndex(const Context& ctx, size_t count, int64_t workers, const Work& work,
                    PoolError keep = PoolError::kLowestIndex) {
  const Context pool = ctx.WithCancel();
  std::atomic<size_t> next{0};
  std::mutex mu;
  size_t failed_at = count;
  std::optional<Error> error;  // guarded by mu
  const auto run = [&] {
    State state;
    while (!pool.Cancelled()) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      Status st;
      if constexpr (std::is_invocable_v<const Work&, State&, size_t>) {
        st = work(state, i);
      } else {
        st = work(i);
      }
      if (st) continue;
      const std::lock_guard lock(mu);
      if (!error || (keep == PoolError::kLowestIndex && i < failed_at)) {
        failed_at = i;
        error = std::move(st).error();
      }
      pool.Cancel();
    }
  };
  const size_t threads_wanted =
      std::min(workers < 1 ? HardwareWorkers() : static_cast<size_t>(workers), count);
  {
    std::vector<std::jthread> threads;
    threads.reserve(threads_wanted);
    for (size_t t = 1; t < threads_wanted; ++t) {
      try {
        threads.emplace_back(run);
      } catch (const std::system_error&) {
        break;
      }
    }
    if (count > 0) run();
  }
  const bool cancelled_from_outside = ctx.Cancelled();
  pool.Cancel();
  if (error) return Fail(std::move(*error));
  if (cancelled_from_outside) return Fail(Error::Cancelled());
  return {};
}

}  // namespace kvt
