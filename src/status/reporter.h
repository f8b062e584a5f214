// Reporter: the one way any part of a run changes its status. Each change is
// applied under one lock, then written to the status file (atomically), as a
// JSON line and, for forced changes, as a human line. Unforced changes are
// written at most every 250 ms; the rest wait in memory for the next write.
// Safe to call from any thread; the change functions must not call back
// into the reporter (the lock is not re-entrant).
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
    std::string path;  // status file; empty means none
    LineSink json;     // JSON lines; empty means none
    LineSink human;    // human lines on forced writes; empty means none
    // Clocks; empty means the system's. Tests replace them.
    MonotonicClock monotonic;
    WallClock wall;
    int64_t pid = 0;   // 0 means this process's id
  };

  explicit Reporter(Options options);

  // Applies change to the status under the lock and writes it out: always
  // when force is set, else when 250 ms have passed since the last write.
  void Update(const std::function<void(StatusRecord&)>& change, bool force);

  // Forced: sets phase and message; clears the error and exit code unless
  // the phase is "error".
  void Phase(std::string_view phase, std::string_view message);
  // Forced: phase "error" with the error's text and the exit code; the
  // message of the phase before stays.
  void FailCode(const Error& err, int code);
  // Unforced counters.
  void FileDone();
  void AddBytes(int64_t n);

  // A copy of the current status.
  StatusRecord Snapshot() const;

 private:
  Options opt_;
  mutable std::mutex mu_;
  StatusRecord st_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::optional<std::chrono::steady_clock::time_point> last_write_;
};

}  // namespace kvt
