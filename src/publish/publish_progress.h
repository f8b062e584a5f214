// PublishProgress: the progress line a release engineer watches while
// publish hashes and stores a release. Drawn on standard error only when it
// is a terminal; safe to call from the worker threads.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvt::publish {

class PublishProgress {
 public:
  // shown: whether to draw at all (standard error is a terminal).
  explicit PublishProgress(bool shown) : shown_(shown) {}

  void Begin(std::string_view /*label*/, int64_t /*files_total*/, int64_t /*bytes_total*/) {}
  void Add(int64_t /*files*/, int64_t /*bytes*/) {}
  void End() {}

 private:
  bool shown_ = false;
};

}  // namespace kvt::publish
