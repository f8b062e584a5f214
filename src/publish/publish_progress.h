// PublishProgress: the progress line a release engineer watches while
// publish hashes and stores a release: files and bytes done of the phase's
// totals, the rate and the time left, drawn with the bootstrapper's own
// ProgressLine. Drawn on standard error only when it is a terminal. Begin
// and End belong to the thread that runs the phase; Add is safe from any
// thread (the workers call it while they read).
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "status/progress_line.h"

namespace kvt::publish {

class PublishProgress {
 public:
  // shown: whether to draw at all (standard error is a terminal). A shown
  // line is written to standard error.
  explicit PublishProgress(bool shown);
  // Draws through out instead (tests); out may be empty, which shows nothing.
  explicit PublishProgress(ProgressLine::Writer out);
  ~PublishProgress();
  PublishProgress(const PublishProgress&) = delete;
  PublishProgress& operator=(const PublishProgress&) = delete;

  // Starts a phase ("hash", "store") with its totals, ending one that runs.
  void Begin(std::string_view label, int64_t files_total, int64_t bytes_total);
  // Counts files and bytes done; redraws when the line's interval has passed.
  void Add(int64_t files, int64_t bytes);
  // Ends the phase and erases its line, so the next text starts clean.
  void End();

  bool shown() const { return shown_; }

 private:
  const bool shown_;
  std::mutex mu_;
  ProgressLine line_;  // guarded by mu_
};

}  // namespace kvt::publish
