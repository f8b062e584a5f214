// CancelFileWatch: a file whose appearance cancels a context. A program that
// starts the bootstrapper without a console (a graphical front end on
// Windows) has no Ctrl+C to send; creating the file is its way to ask for
// the same orderly stop, on every system. The file is polled a few times a
// second from a thread of the watch's own: portable, and nothing next to the
// downloads it may stop.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/context.h"

namespace kvt::platform {

// How often the file is looked for: a stop is felt within this time.
inline constexpr std::chrono::milliseconds kCancelFilePoll{200};

class CancelFileWatch {
 public:
  // First removes a file already at path: it was meant for a run that has
  // ended, not for this one. Then, until destroyed, cancels ctx once a file
  // (or anything else) appears at path. A leftover that cannot be removed
  // (another program holds it open) does not count until it has gone.
  CancelFileWatch(std::string path, Context ctx,
                  std::chrono::nanoseconds interval = kCancelFilePoll);
  // Stops watching and removes the file: the request it made has been
  // served, or came too late to stop anything; either way it is no
  // request for the next run.
  ~CancelFileWatch();
  CancelFileWatch(const CancelFileWatch&) = delete;
  CancelFileWatch& operator=(const CancelFileWatch&) = delete;

  // Whether the file appeared and ctx was cancelled for it.
  bool fired() const { return fired_; }

 private:
  std::string path_;
  Context stop_;
  std::atomic<bool> fired_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace kvt::platform
