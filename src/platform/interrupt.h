// The console interrupt (Ctrl+C) delivered as the cancellation of a context;
// on POSIX systems also SIGTERM and SIGHUP, the other ways a run is asked to
// stop.
#pragma once

#include <memory>

#include "base/context.h"

namespace kvt::platform {

// While it lives, every console interrupt (or stop signal) cancels ctx
// instead of ending the process (further ones are absorbed); destroying it restores the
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
