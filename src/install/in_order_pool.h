// ForEachInOrder: work on each item of a list runs on a pool of threads, ahead
// of the caller, while the caller takes the results one by one in list order.
// Planning and verify hash every local file; on several cores those reads
// and hashes run side by side, yet everything the caller does with a result
// (linking a file, counting it, reporting it, calling a hook) still happens
// on its own thread and in list order, exactly as in a plain loop.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/worker_pool.h"

namespace kvt {

// Workers for CPU-bound work on local files: one per hardware thread.
inline size_t HashWorkers() { return HardwareWorkers(); }

// Calls compute(i) for every i below n on `workers` threads (none when
// workers < 2: the caller then computes each item itself), and use(i,
// result) on the calling thread for i = 0, 1, ... in order, each as soon as
// its result is ready. The first error of use ends the walk: workers stop
// taking new items, and that error is returned once they have finished.
// compute must be safe to call from several threads at once.
template <typename T>
Status ForEachInOrder(size_t n, size_t workers, const std::function<T(size_t)>& compute,
                      const std::function<Status(size_t, T&)>& use) {
  workers = std::min(workers, n);
  if (workers < 2) {
    for (size_t i = 0; i < n; ++i) {
      T r = compute(i);
      TRY(use(i, r));
    }
    return {};
  }

  std::vector<std::optional<T>> results(n);
  std::mutex mu;
  std::condition_variable ready;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (;;) {
        const size_t i = next.fetch_add(1);
        if (i >= n || stop.load()) return;
        T r = compute(i);
        {
          std::lock_guard lock(mu);
          results[i] = std::move(r);
        }
        ready.notify_all();
      }
    });
  }

  Status out;
  for (size_t i = 0; i < n; ++i) {
    std::optional<T> r;
    {
      std::unique_lock lock(mu);
      ready.wait(lock, [&] { return results[i].has_value(); });
      r = std::move(results[i]);
      results[i].reset();
    }
    out = use(i, *r);
    if (!out) {
      stop = true;
      break;
    }
  }
  for (std::thread& t : threads) t.join();
  return out;
}

}  // namespace kvt
