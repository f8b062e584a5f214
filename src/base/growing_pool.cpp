/*
 * Hands out the indexes of a growing list to worker threads. Grow raises known_ and starts threads
 * as needed; each runs Run, which claims next_ under mu_ and calls the work without the lock.
 * Finish closes the list, joins the threads and reports the result.
 */
#include "base/growing_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/worker_pool.h"

namespace kvt {

GrowingPool::GrowingPool(const Context& ctx, int64_t workers, Work work)
    : caller_(ctx),
      pool_(ctx.WithCancel()),
      workers_(workers < 1 ? HardwareWorkers() : static_cast<size_t>(workers)),
      work_(std::move(work)) {}

GrowingPool::~GrowingPool() {
  pool_.Cancel();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  more_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void GrowingPool::Grow(size_t count) {
  size_t known = 0;
  {
    std::lock_guard lock(mu_);
    known_ = std::max(known_, count);
    known = known_;
  }
  more_.notify_all();
  // Never more threads than items: an idle one would only wait.
  while (threads_.size() < std::min(workers_, known)) {
    try {
      threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      break;  // fewer workers, or none: Finish then works on the items itself
    }
  }
}

void GrowingPool::Run() {
  for (;;) {
    size_t i = 0;
    {
      std::unique_lock lock(mu_);
      more_.wait(lock, [&] { return next_ < known_ || closed_ || pool_.Cancelled(); });
      // Closing alone does not end a worker: it keeps taking items until next_ reaches known_.
      // Cancellation ends it at once, leaving items unclaimed.
      if (pool_.Cancelled() || next_ >= known_) return;
      i = next_++;
    }
    Status st = work_(i);
    if (st) continue;
    {
      std::lock_guard lock(mu_);
      if (!error_) error_ = std::move(st).error();
    }
    pool_.Cancel();
    more_.notify_all();
  }
}

Status GrowingPool::Finish() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  more_.notify_all();
  if (threads_.empty()) Run();
  for (std::thread& t : threads_) t.join();
  // Emptied so that the destructor does not join the same threads again.
  threads_.clear();
  const bool cancelled_from_outside = caller_.Cancelled();
  pool_.Cancel();
  std::lock_guard lock(mu_);
  if (error_) return Fail(std::move(*error_));
  if (cancelled_from_outside) return Fail(Error::Cancelled());
  return {};
}

}  // namespace kvt
