// Reporter: the one way any part of a run changes its status. Each change is
// applied under one lock and written out there as a JSON line and, for
// forced changes, as a human line, so the lines keep the order of the
// changes. Unforced changes are written at most every 250 ms; the rest wait
// in memory for the next write. The status file gets the same records from
// a writer of its own (StatusFileWriter), off the callers' threads: no
// caller waits for the disk, or for a reader that holds the file, and only
// the run's last write (FlushStatusFile) waits for such a reader a while.
// Safe to call from any thread; the change functions must not call back
// into the reporter (the lock is not re-entrant).
//
// On a terminal it also keeps a progress line for long steps (download,
// verify, repair), redrawn in place at most four times a second and erased
// before every human line, which also ends its step; nothing of it reaches
// the status file or the JSON lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_format.h"
#include "status/progress_line.h"
#include "status/status_file_writer.h"
#include "status/status_record.h"

namespace kvt {

class Reporter {
 public:
  // Receives one whole line (with its newline) per call; failures are the
  // sink's own business and never reported back.
  using LineSink = std::function<void(std::string_view)>;
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClock = std::function<SystemTime()>;

  struct Options {
    std::string path{};  // status file; empty means none
    LineSink json{};     // JSON lines; empty means none
    LineSink human{};    // human lines on forced writes; empty means none
    // Raw text that draws the progress line over itself, for a terminal
    // only (the stream of the human lines); empty means no progress line.
    LineSink progress{};
    // The terminal's width for the progress line; empty or 0: no limit.
    std::function<size_t()> progress_width{};
    // Clocks; empty means the system's. Tests replace them.
    MonotonicClock monotonic{};
    WallClock wall{};
    int64_t pid = 0;   // 0 means this process's id
    // How the status file is written, and the pauses after a failed write
    // (StatusFileWriter::Options); empty means platform::WriteAtomic.
    StatusFileWriter::WriteFunc write_file{};
    std::chrono::nanoseconds first_write_pause = StatusFileWriter::kFirstPause;
    std::chrono::nanoseconds max_write_pause = StatusFileWriter::kMaxPause;
  };

  explicit Reporter(Options options);

  // Applies change to the status under the lock and writes it out: always
  // when force is set, else when 250 ms have passed since the last write.
  // The status file follows as soon as its writer gets to it.
  void Update(const std::function<void(StatusRecord&)>& change, bool force);

  // Forced: sets phase and message; clears the error and exit code unless
  // the phase is "error".
  void Phase(std::string_view phase, std::string_view message);
  // Forced: phase "error" with the error's text, its kind (ErrorKindName)
  // and the exit code; the message of the phase before stays.
  void FailCode(const Error& err, int code);
  // How a run ended, for End.
  struct RunEnd {
    int exit_code = 0;                      // what the process ends with
    std::optional<int> player_exit_code{};  // when the run waited for the player
  };
  // The run's last write, made at once and without a human line: the run
  // has ended, with its exit code and the player's. Phase and message stay
  // as the run left them.
  void End(const RunEnd& end);

  // Unforced counters. While a progress step runs they count on its line
  // too.
  void FileDone();
  void AddBytes(int64_t n);

  // The progress line of a long step named label (the phase): its totals,
  // what is done beyond what FileDone and AddBytes count, and its end (which
  // erases the line). Without Options::progress they do nothing.
  // bytes_present: bytes of the step already there (downloads resumed from
  // their partial files), done from the start but not part of the rate.
  void BeginProgress(std::string_view label, int64_t files_total, int64_t bytes_total,
                     int64_t bytes_present = 0);
  void Progress(int64_t files, int64_t bytes);
  // A short note on the line until bytes move again ("retrying in 2s").
  void ProgressNote(std::string_view text);
  void EndProgress();

  // One human line that is no status change (a hint), on the human stream
  // with the progress line erased first; the status file and the JSON lines
  // do not see it.
  void Notice(std::string_view line);

  // A store request failed for now (failure: its text) and is tried again
  // in wait as attempt of attempts. Forced: the status and a JSON line carry
  // it as retry, retryAttempt, retryAttempts and retryAt until the next
  // phase, a failure, or bytes that arrive once the attempt has begun. The
  // human line is "retrying in 2s (attempt 3 of 6): " and the failure, with
  // the progress line erased first and the step going on; that line shows
  // "retrying in 2s" until bytes move again.
  void Retry(std::string_view failure, std::chrono::nanoseconds wait, int attempt, int attempts);

  // A copy of the current status.
  StatusRecord Snapshot() const;

  // The run's last write of the status file: makes it show the current
  // status when it does not (its last write failed, because a reader held
  // the file, or is still to come, or a change since is still waiting out
  // the throttle), waiting for a write in progress first and for a reader
  // that holds the file up to StatusFileWriter::kLastWriteWait. Writes
  // nothing when the file is current or there is none. Returns the failure
  // of that write; the file then still shows an earlier status.
  Status FlushStatusFile();

 private:
  // Update with what the change adds to the progress line's counts; human
  // tells whether a forced write prints a human line: the record's, or
  // notice when that is not empty (a line that leaves the progress line's
  // step going).
  void ApplyChange(const std::function<void(StatusRecord&)>& change, bool force, int64_t files,
                   int64_t bytes, bool human, std::string_view notice = {});
  Options opt_;
  mutable std::mutex mu_;
  StatusRecord st_;
  ProgressLine progress_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::optional<std::chrono::steady_clock::time_point> last_write_;
  // Generation of st_: one more with every change, so the file's writer
  // can tell whether the file holds the latest.
  uint64_t gen_ = 0;
  // When the attempt that st_.retry tells of begins; unset without one.
  std::optional<std::chrono::steady_clock::time_point> retry_begins_;
  StatusFileWriter file_writer_;
};

}  // namespace kvt
