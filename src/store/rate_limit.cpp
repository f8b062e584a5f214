#include "store/rate_limit.h"

#include <algorithm>

namespace kvt {
namespace {

RateLimit::Clock SteadyClockUnless(RateLimit::Clock clock) {
  if (!clock.now) clock.now = [] { return std::chrono::steady_clock::now(); };
  if (!clock.sleep)
    clock.sleep = [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.Sleep(d); };
  return clock;
}

// How often a download waiting for its turn looks at its Context.
constexpr std::chrono::milliseconds kAdmitPoll{50};

}  // namespace

RateLimit::RateLimit(int64_t bytes_per_second, Clock clock)
    : rate_(std::max<int64_t>(bytes_per_second, 1)),
      burst_(std::max<int64_t>(rate_ * kRateBurst.count() / 1000, 1)),
      lanes_(std::max<int64_t>(rate_ / kLaneRate, 1)),
      clock_(SteadyClockUnless(std::move(clock))),
      tokens_(0),
      last_(clock_.now()),
      free_lanes_(lanes_) {}

Result<std::chrono::nanoseconds> RateLimit::Take(const Context& ctx, int64_t n) {
  if (n <= 0) return std::chrono::nanoseconds(0);
  TimePoint start;
  double owed = 0;
  {
    std::lock_guard lock(mu_);
    start = clock_.now();
    if (start > last_) {
      const double refill =
          std::chrono::duration<double>(start - last_).count() * static_cast<double>(rate_);
      tokens_ = std::min(static_cast<double>(burst_), tokens_ + refill);
      last_ = start;
    }
    // Taken at once, waited for afterwards: whoever takes next finds the
    // bucket that much lower and waits for these bytes as well as its own,
    // which keeps all takers together at the rate.
    tokens_ -= static_cast<double>(n);
    owed = -tokens_;
  }
  if (owed <= 0) return std::chrono::nanoseconds(0);
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(owed / static_cast<double>(rate_)));
  if (!clock_.sleep(ctx, wait)) return Fail(Error::Cancelled());
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - start);
}

RateLimit::Lane& RateLimit::Lane::operator=(Lane&& other) noexcept {
  if (this != &other) {
    if (limit_ != nullptr) limit_->Leave();
    limit_ = other.limit_;
    other.limit_ = nullptr;
  }
  return *this;
}

RateLimit::Lane::~Lane() {
  if (limit_ != nullptr) limit_->Leave();
}

Result<RateLimit::Lane> RateLimit::Admit(const Context& ctx) {
  std::unique_lock lock(lanes_mu_);
  if (free_lanes_ > 0 && waiting_.empty()) {
    --free_lanes_;
    return Lane(this);
  }
  Waiter me;
  waiting_.push_back(&me);
  while (!me.admitted) {
    if (ctx.Cancelled()) {
      waiting_.remove(&me);
      return Fail(Error::Cancelled());
    }
    lane_cv_.wait_for(lock, kAdmitPoll);
  }
  return Lane(this);
}

void RateLimit::Leave() {
  {
    std::lock_guard lock(lanes_mu_);
    if (waiting_.empty()) {
      ++free_lanes_;
      return;
    }
    // Handed straight to the first in line, so that nobody who asked later
    // slips in before it wakes.
    waiting_.front()->admitted = true;
    waiting_.pop_front();
  }
  lane_cv_.notify_all();
}

}  // namespace kvt
