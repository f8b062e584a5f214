// Context: the cancellation of one operation. Copies share one state; a child
// made with WithCancel is cancelled with its parent or on its own. Every method
// is safe to call from any thread.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"

namespace kvt {

class Context {
 public:
  // A context that is never cancelled unless Cancel is called on it.
  Context();

  // A child that is cancelled when this context is, or by its own Cancel.
  Context WithCancel() const;

  // Cancels this context and all its children; later calls do nothing.
  void Cancel() const;
  bool Cancelled() const;

  // The cancellation error once cancelled, else success.
  Status Err() const;

  // Waits for d or until the context is cancelled, whichever comes first.
  // Returns false when the wait ended by cancellation.
  bool Sleep(std::chrono::nanoseconds d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kvt
