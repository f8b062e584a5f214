// ProgressLine: what a person at a terminal watches while a long step runs
// (download, verify, repair): files and bytes done of the step's totals, the
// rate and the time left, on one line that is redrawn over itself. It is
// only ever shown on a terminal; the status file and the line streams never
// see it. Not thread-safe: the Reporter drives it under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kvt {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  // Receives raw terminal text: carriage returns and blanks, never a newline.
  using Writer = std::function<void(std::string_view)>;

  // The least time between two drawings.
  static constexpr std::chrono::milliseconds kInterval{250};

  // Without a writer every operation does nothing.
  explicit ProgressLine(Writer out) : out_(std::move(out)) {}

  // Starts a step named label (the phase) with its totals; a step with
  // nothing to count is never drawn. A step already running is erased first.
  void Begin(std::string_view label, int64_t files_total, int64_t bytes_total, Clock::time_point now);
  // Counts files and bytes done in the running step; ignored between steps.
  void Add(int64_t files, int64_t bytes);
  // Draws the line when a step runs and kInterval has passed since the last
  // drawing (or nothing was drawn yet).
  void MaybeDraw(Clock::time_point now);
  // Blanks the drawn line and puts the cursor back at its start, so the next
  // text starts on a clean line; the step goes on and is drawn again later.
  void Erase();
  // Ends the step and erases its line.
  void End();

  bool running() const { return running_; }

  // The text of the line (without the redrawing around it).
  static std::string Format(std::string_view label, int64_t files_done, int64_t files_total,
                            int64_t bytes_done, int64_t bytes_total, double seconds);

 private:
  Writer out_;
  bool running_ = false;
  std::string label_;
  int64_t files_done_ = 0, files_total_ = 0, bytes_done_ = 0, bytes_total_ = 0;
  Clock::time_point start_{};
  std::optional<Clock::time_point> last_draw_;
  size_t drawn_width_ = 0;  // columns of text on screen now; 0 when blank
};

}  // namespace kvt
