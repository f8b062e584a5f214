/*
 * Spreads cancellation down a tree of shared states. Each parent holds only weak references, so a
 * dropped child is freed. Cancel flags a state, wakes its sleepers and releases its mutex before
 * descending to the children.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace kvt {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;

  void Cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Cancel();
    }
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mu);
    // Testing the flag and adding the child under one lock leaves no gap in which a concurrent
    // Cancel could miss the child.
    if (!state_->cancelled) {
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(child);
      return Context(child);
    }
  }
  child->cancelled = true;
  return Context(child);
}

void Context::Cancel() const { state_->Cancel(); }

bool Context::Cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

Status Context::Err() const {
  if (Cancelled()) return Fail(Error::Cancelled());
  return {};
}

bool Context::Sleep(std::chrono::nanoseconds d) const {
  std::unique_lock lock(state_->mu);
  // The predicate runs before the first wait, so a context already cancelled returns false at
  // once.
  return !state_->cv.wait_for(lock, d, [&] { return state_->cancelled; });
}

}  // namespace kvt
