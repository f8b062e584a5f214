// ProgressLine: what a person at a terminal watches while a long step runs
// (plan, download, verify, repair): how far the step is in percent, files
// and bytes done of its totals, the recent rate and the time left, on one
// line that is redrawn over itself and never wider than the terminal. It is
// only ever shown on a terminal; the status file and the line streams never
// see it. Not thread-safe: the Reporter drives it under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kvt {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives raw terminal text: carriage returns and blanks, never a newline.
  using Writer = std::function<void(std::string_view)>;
  // The terminal's width in columns; 0 when it cannot be told.
  using Width = std::function<size_t()>;

  // The least time between two drawings.
  static constexpr std::chrono::milliseconds kInterval{250};
  // The rate is what moved in this much of the recent past, so the time
  // left follows a download that slows down or speeds up.
  static constexpr std::chrono::seconds kRateWindow{5};

  // Without a writer every operation does nothing.
  explicit ProgressLine(Writer out, Width width = nullptr) : out_(std::move(out)), width_(std::move(width)) {}

  // Starts a step named label (the phase) with its totals; a step with
  // nothing to count is never drawn. A step already running is erased first.
  void Begin(std::string_view label, int64_t files_total, int64_t bytes_total, Clock::time_point now);
  // Counts files and bytes done in the running step; ignored between steps.
  // Bytes moved end a note.
  void Add(int64_t files, int64_t bytes);
  // Counts bytes that were already there (a download resumed from its
  // partial file): done, but not part of the rate.
  void AddPresent(int64_t bytes);
  // Shows text after the counts until bytes move again ("retrying in 2s").
  void Note(std::string_view text);
  // Draws the line when a step runs and kInterval has passed since the last
  // drawing (or nothing was drawn yet).
  void MaybeDraw(Clock::time_point now);
  // Blanks the drawn line and puts the cursor back at its start, so the next
  // text starts on a clean line; the step goes on and is drawn again later.
  void Erase();
  // Ends the step and erases its line.
  void End();

  bool running() const { return running_; }

  // What one line shows.
  struct Counts {
    int64_t files_done = 0, files_total = 0, bytes_done = 0, bytes_total = 0;
    double rate = 0;  // bytes a second; 0 while not known
    std::string note{};
  };
  // The text of the line (without the redrawing around it), at most width
  // columns when width is not 0: the note, then the rate and time left, then
  // the file counts give way first.
  static std::string Format(std::string_view label, const Counts& counts, size_t width = 0);

 private:
  // Bytes a second over the recent window, from the samples up to now.
  double Rate(Clock::time_point now);

  Writer out_;
  Width width_;
  bool running_ = false;
  std::string label_;
  Counts counts_;
  int64_t moved_ = 0;  // bytes that came in during the step (not present before)
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;  // (when, moved_)
  std::optional<Clock::time_point> last_draw_;
  size_t drawn_width_ = 0;  // columns of text on screen now; 0 when blank
};

}  // namespace kvt
