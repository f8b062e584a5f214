#include "store/rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace kvt {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Time that passes only when the bucket waits, by exactly the wait.
struct FakeClock {
  RateLimit::TimePoint now{};
  std::vector<nanoseconds> waits;

  RateLimit::Clock clock() {
    return {.now = [this] { return now; },
            .sleep =
                [this](const Context& ctx, nanoseconds d) {
                  waits.push_back(d);
                  if (ctx.Cancelled()) return false;
                  now += d;
                  return true;
                }};
  }
};

double Seconds(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

TEST(RateLimitTest, TheRateFromTheStartThenBursts) {
  FakeClock fake;
  RateLimit limit(4000, fake.clock());
  ASSERT_EQ(limit.burst(), 1000);
  const Context ctx;
  // The bucket starts empty: every byte waits its share of a second.
  EXPECT_NEAR(Seconds(limit.Take(ctx, 2000).value()), 0.5, 1e-6);
  EXPECT_NEAR(Seconds(limit.Take(ctx, 2000).value()), 0.5, 1e-6);
  // Many small reads come to the same.
  auto start = fake.now;
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(limit.Take(ctx, 333).has_value());
  EXPECT_NEAR(Seconds(fake.now - start), 400 * 333 / 4000.0, 1e-3);
  EXPECT_EQ(limit.Take(ctx, 0).value(), 0ns);
  // After a pause, what the bucket saved up passes at once, then the rate.
  fake.now += std::chrono::seconds(1);
  EXPECT_EQ(limit.Take(ctx, 1000).value(), 0ns);
  start = fake.now;
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(limit.Take(ctx, 333).has_value());
  EXPECT_NEAR(Seconds(fake.now - start), 400 * 333 / 4000.0, 1e-3);
}

TEST(RateLimitTest, IdleTimeSavesNoMoreThanTheBurst) {
  FakeClock fake;
  RateLimit limit(4000, fake.clock());
  const Context ctx;
  EXPECT_NEAR(Seconds(limit.Take(ctx, 4000).value()), 1.0, 1e-6);
  fake.now += std::chrono::hours(1);
  EXPECT_EQ(limit.Take(ctx, 1000).value(), 0ns);
  EXPECT_NEAR(Seconds(limit.Take(ctx, 400).value()), 0.1, 1e-6);
  // Part of a second refills part of the bucket.
  fake.now += 100ms;
  EXPECT_EQ(limit.Take(ctx, 400).value(), 0ns);
  EXPECT_NEAR(Seconds(limit.Take(ctx, 4).value()), 0.001, 1e-6);
}

TEST(RateLimitTest, ACancelledWaitEndsAtOnceAndItsBytesStillCount) {
  FakeClock fake;
  RateLimit limit(4000, fake.clock());
  const Context cancelled;
  cancelled.Cancel();
  const auto got = limit.Take(cancelled, 5000);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrorKind::kCancelled));
  EXPECT_EQ(fake.now, RateLimit::TimePoint{});
  // The next taker waits for the 5000 bytes owed as well as its own.
  EXPECT_NEAR(Seconds(limit.Take(Context(), 400).value()), 1.35, 1e-6);
}

TEST(RateLimitTest, BurstAndLanesFollowTheRate) {
  struct Case {
    int64_t rate;
    int64_t burst;
    int64_t lanes;
  } cases[] = {
      {0, 1, 1},  // refused by the parser; still a working bucket
      {1, 1, 1},
      {4096, 1024, 1},
      {kLaneRate - 1, (kLaneRate - 1) / 4, 1},
      {2 * kLaneRate, kLaneRate / 2, 2},
      {500 * 1024, 128000, 15},
      {2 * 1024 * 1024, 524288, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const RateLimit limit(c.rate);
    EXPECT_EQ(limit.rate(), std::max<int64_t>(c.rate, 1));
    EXPECT_EQ(limit.burst(), c.burst);
    EXPECT_EQ(limit.lanes(), c.lanes);
  }
}

TEST(RateLimitTest, OnlyLanesDownloadsHoldATurn) {
  RateLimit limit(2 * kLaneRate);
  ASSERT_EQ(limit.lanes(), 2);
  const Context ctx;
  std::optional<RateLimit::Lane> first{limit.Admit(ctx).value()};
  RateLimit::Lane second = limit.Admit(ctx).value();

  // A third waits until it is cancelled, and then leaves no turn taken.
  const Context gives_up;
  Result<RateLimit::Lane> third = Fail(Error("not yet"));
  std::thread waiter([&] { third = limit.Admit(gives_up); });
  gives_up.Cancel();
  waiter.join();
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(Is(third.error(), ErrorKind::kCancelled));

  // A fourth gets the turn the first hands on.
  Result<RateLimit::Lane> fourth = Fail(Error("not yet"));
  std::thread next([&] { fourth = limit.Admit(ctx); });
  first.reset();
  next.join();
  EXPECT_TRUE(fourth.has_value());

  // Once every turn is back, all of them can be taken again at once.
  fourth = Fail(Error("done"));
  second = RateLimit::Lane();
  auto a = limit.Admit(ctx);
  auto b = limit.Admit(ctx);
  EXPECT_TRUE(a.has_value() && b.has_value());
}

TEST(RateLimitTest, ConcurrentTakersShareTheRate) {
  // The real clock, but no timing is judged: only that takers on several
  // threads keep the bucket's books straight (each wait ends, none fails).
  RateLimit limit(int64_t{1} << 30);
  const Context ctx;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!limit.Take(ctx, 32 * 1024).has_value()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace kvt
