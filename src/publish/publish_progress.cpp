#include "publish/publish_progress.h"

#include <cstdio>

#include "platform/write_text.h"

namespace kvt::publish {
namespace {

// Writes terminal text at once: standard error is unbuffered in principle,
// but the line must not wait behind anything buffered before it.
void ToStderr(std::string_view text) { platform::WriteText(stderr, text); }

}  // namespace

PublishProgress::PublishProgress(bool shown)
    : shown_(shown), line_(shown ? ProgressLine::Writer(ToStderr) : ProgressLine::Writer()) {}

PublishProgress::PublishProgress(ProgressLine::Writer out)
    : shown_(static_cast<bool>(out)), line_(std::move(out)) {}

// A phase left running by an early error return is erased, so the error the
// driver prints starts on a clean line.
PublishProgress::~PublishProgress() { End(); }

void PublishProgress::Begin(std::string_view label, int64_t files_total, int64_t bytes_total) {
  if (!shown_) return;
  const std::lock_guard lock(mu_);
  const auto now = ProgressLine::Clock::now();
  line_.Begin(label, files_total, bytes_total, now);
  line_.MaybeDraw(now);
}

void PublishProgress::Add(int64_t files, int64_t bytes) {
  // Not shown: the workers never touch the lock.
  if (!shown_) return;
  const std::lock_guard lock(mu_);
  line_.Add(files, bytes);
  line_.MaybeDraw(ProgressLine::Clock::now());
}

void PublishProgress::End() {
  if (!shown_) return;
  const std::lock_guard lock(mu_);
  line_.End();
}

}  // namespace kvt::publish
