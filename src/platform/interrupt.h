// The console interrupt (Ctrl+C) delivered as the cancellation of a context.
#pragma once

#include <memory>

#include "base/context.h"

namespace kvt::platform {

// While it lives, every console interrupt cancels ctx instead of ending the
// process (further interrupts are absorbed); destroying it restores the
// handling that was in place before. One at a time per process.
class InterruptScope {
 public:
  explicit InterruptScope(Context ctx);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvt::platform
