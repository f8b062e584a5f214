#include "platform/cancel_file.h"

#include "platform/fs.h"

namespace kvt::platform {

CancelFileWatch::CancelFileWatch(std::string path, Context ctx, std::chrono::nanoseconds interval)
    : path_(std::move(path)) {
  // Whatever stops the removal (a missing file, a reader without delete
  // sharing) shows in the look that follows.
  (void)RemoveFile(path_);
  const bool leftover = FileExists(path_);
  thread_ = std::thread([this, ctx = std::move(ctx), interval, armed = !leftover]() mutable {
    while (stop_.Sleep(interval)) {
      const bool present = FileExists(path_);
      if (!armed) {
        armed = !present;
      } else if (present) {
        fired_ = true;
        ctx.Cancel();
        return;
      }
    }
  });
}

CancelFileWatch::~CancelFileWatch() {
  stop_.Cancel();
  thread_.join();
  // When it cannot go (held open), the next run takes it for a leftover.
  (void)RemoveFile(path_);
}

}  // namespace kvt::platform
