// RateLimit: the cap on a run's downloads (-limit-rate, or the
// configuration's "limitRate"), so that installing the game leaves the rest
// of a shared line to everyone else. One per run, shared by every download
// from every network store of the run; metadata reads (Fetch) are not
// capped, and a folder store has no line to spare.
//
// A token bucket in bytes. The bytes of a download body are counted after
// they arrive (Take), and the reader that brought them waits until the run
// is back within the cap. Waiting is what slows the line: the transport
// stops reading a transfer whose caller has not taken what arrived (libcurl
// pauses it; WinHTTP reads nothing it was not asked for), and the sender,
// told so by TCP, slows down. The wait is the cap's doing, so the caller
// does not count it against a transfer's own time limits.
//
// A cap shared by many downloads at once gives each a small share, and a
// download whose share is small leaves its connection idle for long
// stretches, which servers and middle boxes end. So only lanes() downloads
// move bytes at once (one per kLaneRate of the cap); the others wait their
// turn (Admit) before they send their request.
//
// Safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace kvt {

// What the bucket saves up while nobody downloads: this long at the rate.
// Small, so that a pause (a round trip before the next body) is made up for
// and the line is never given much more than the cap.
inline constexpr std::chrono::milliseconds kRateBurst{250};
// The least share of the cap a download gets while it moves bytes: the
// libcurl client takes in about 64 KiB each time a paused transfer resumes
// (kPacedBodyBuffer), so at this rate its connection is read every 2 s or so.
inline constexpr int64_t kLaneRate = 32 * 1024;  // bytes per second

class RateLimit {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // How the bucket tells the time and waits; the steady clock and
  // Context::Sleep (false when the wait ended by cancellation) unless a
  // test brings its own.
  struct Clock {
    std::function<TimePoint()> now;
    std::function<bool(const Context&, std::chrono::nanoseconds)> sleep;
  };

  // A cap of bytes_per_second (at least 1), starting with an empty bucket:
  // when a run starts, the transport's buffers (the client's and the
  // system's) already take in more than the cap before the first pause
  // reaches the sender, and a full bucket would add to that.
  explicit RateLimit(int64_t bytes_per_second, Clock clock = {});
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  int64_t rate() const { return rate_; }
  // The most the bucket saves up: kRateBurst at the rate, at least 1 byte.
  int64_t burst() const { return burst_; }
  // Downloads that may move bytes at once: rate / kLaneRate, at least 1.
  int64_t lanes() const { return lanes_; }

  // Counts n bytes that have arrived against the cap and waits as long as
  // they put the run ahead of it; returns how long that was (zero when the
  // bucket held them). Callers that take at the same time wait in turn, each
  // for its own bytes and those taken before. When ctx is cancelled during
  // the wait, returns the cancellation at once; the bytes still count.
  Result<std::chrono::nanoseconds> Take(const Context& ctx, int64_t n);

  // A download's turn to move bytes; its destruction hands the turn on.
  class Lane {
   public:
    Lane() = default;
    Lane(Lane&& other) noexcept : limit_(other.limit_) { other.limit_ = nullptr; }
    Lane& operator=(Lane&& other) noexcept;
    ~Lane();

   private:
    friend class RateLimit;
    explicit Lane(RateLimit* limit) : limit_(limit) {}
    RateLimit* limit_ = nullptr;
  };

  // Waits until fewer than lanes() downloads hold a turn, then takes one.
  // Turns go in the order they were asked for. Fails with the cancellation
  // when ctx is cancelled first (noticed within 50 ms).
  Result<Lane> Admit(const Context& ctx);

 private:
  struct Waiter {
    bool admitted = false;
  };
  void Leave();

  const int64_t rate_;
  const int64_t burst_;
  const int64_t lanes_;
  const Clock clock_;

  std::mutex mu_;  // the bucket
  double tokens_;  // below zero while takers wait for what they took
  TimePoint last_;

  std::mutex lanes_mu_;
  std::condition_variable lane_cv_;
  int64_t free_lanes_;
  std::list<Waiter*> waiting_;  // in the order they asked
};

}  // namespace kvt
