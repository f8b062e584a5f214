// GrowingPool: the worker pool (worker_pool.h) for a list that grows while
// its first items are worked on. Assembling starts the downloads that no
// local file can spare while planning still hashes the rest, and hands the
// rest over once planning has decided them: one pool for both, so the
// number of downloads in flight stays the one chosen.
//
// Items are handed out in list order, each as soon as it is known and one
// of up to `workers` threads of the pool's own is free. The first failure
// stops the handing-out, as does a cancellation of ctx; items already
// running finish on their own (they see their own context, not the
// pool's). Safe to call from one thread at a time (the owner's); work is
// called on the pool's threads and must be safe to call from several at
// once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kvt {

class GrowingPool {
 public:
  using Work = std::function<Status(size_t index)>;

  // No items yet; workers below 1 means HardwareWorkers().
  GrowingPool(const Context& ctx, int64_t workers, Work work);
  // Stops the handing-out and waits for the items running.
  ~GrowingPool();
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;

  // The items below count are known (a count below the last one changes
  // nothing). Whatever work reads of an item must be in place before.
  void Grow(size_t count);

  // No more items: waits until every item handed out has finished. The
  // first failure in time; else the cancellation error when ctx was
  // cancelled; else success. Should the system have refused every thread,
  // the items are worked on here, on the calling thread.
  Status Finish();

 private:
  void Run();

  const Context caller_;
  const Context pool_;  // cancelled by the first failure
  const size_t workers_;
  const Work work_;
  std::mutex mu_;
  std::condition_variable more_;  // an item, the end or a failure came
  size_t known_ = 0;              // guarded by mu_, as are the three below
  size_t next_ = 0;
  bool closed_ = false;
  std::optional<Error> error_;
  std::vector<std::thread> threads_;  // the owner's alone
};

}  // namespace kvt
