// An exclusive lock on a file, held by this process until released; another
// process asking for it waits. Keeps two bootstrappers from changing one
// install folder at the same time.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kvt::platform {

class FileLock {
 public:
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Creates path if needed and locks it. When another process holds the
  // lock, calls on_wait once and waits until it is free or ctx is cancelled
  // (then the cancellation error). The lock ends with the object or the
  // process, whichever comes first.
  static Result<std::unique_ptr<FileLock>> Acquire(std::string_view path, const Context& ctx,
                                                   const std::function<void()>& on_wait);

 private:
  explicit FileLock(int handle) : handle_(handle) {}
  int handle_;
};

}  // namespace kvt::platform
