#include "base/slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kvt {
namespace {

// Blocks until want takers of slots are waiting. No clock: the taker is
// certain to be waiting once it is counted, and the test goes on from there.
void AwaitWaiting(const Slots& slots, int64_t want) {
  while (slots.waiting() != want) std::this_thread::yield();
}

TEST(SlotsTest, TakersWaitInTurnUntilTheirUnitsAreFree) {
  Slots slots(10);
  Slots::Hold first = slots.Take(6);
  EXPECT_EQ(first.count(), 6);
  std::atomic<int> got_second{0}, got_third{0};
  // Six more do not fit beside the first six.
  std::thread second([&] {
    const Slots::Hold hold = slots.Take(6);
    got_second = 1;
    AwaitWaiting(slots, 0);  // keeps its units until the third has its own
  });
  AwaitWaiting(slots, 1);
  // One unit would fit now, but the second came first.
  std::thread third([&] {
    const Slots::Hold hold = slots.Take(1);
    got_third = 1;
  });
  AwaitWaiting(slots, 2);
  EXPECT_EQ(got_second.load(), 0);
  EXPECT_EQ(got_third.load(), 0);
  first.Release();
  EXPECT_EQ(first.count(), 0);
  second.join();
  third.join();
  EXPECT_EQ(got_second.load(), 1);
  EXPECT_EQ(got_third.load(), 1);
}

TEST(SlotsTest, MoreThanTheWholeCountGoesAlone) {
  Slots slots(10);
  Slots::Hold small = slots.Take(1);
  std::atomic<int64_t> got{-1};
  std::thread large([&] { got = slots.Take(25).count(); });
  AwaitWaiting(slots, 1);
  EXPECT_EQ(got.load(), -1);
  small.Release();
  large.join();
  EXPECT_EQ(got.load(), 10);
  // Everything was given back.
  EXPECT_EQ(slots.Take(10).count(), 10);
}

TEST(SlotsTest, HoldersNeverExceedTheCount) {
  constexpr int64_t kCount = 10;
  Slots slots(kCount);
  std::atomic<int64_t> in_use{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const int64_t n = 1 + (t * 7 + i * 3) % 12;  // some above the count
        const Slots::Hold hold = slots.Take(n);
        const int64_t now = in_use += hold.count();
        int64_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        in_use -= hold.count();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), kCount);
  EXPECT_GT(most.load(), 0);
  EXPECT_EQ(slots.waiting(), 0);
}

TEST(SlotsTest, NoLimitNeverWaits) {
  Slots slots(0);
  const Slots::Hold a = slots.Take(int64_t{1} << 40);
  const Slots::Hold b = slots.Take(1);
  EXPECT_EQ(b.count(), 1);
}

}  // namespace
}  // namespace kvt
