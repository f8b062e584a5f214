#include "base/growing_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace kvt {
namespace {

using namespace std::chrono_literals;

// Every item, known early or late, is worked on once; items of the first
// part start before the second part is known, and none is worked on before
// it is known.
TEST(GrowingPoolTest, WorksOnEachItemOnceAsSoonAsItIsKnown) {
  for (const int64_t workers : {1, 3, 100}) {
    SCOPED_TRACE(workers);
    std::vector<std::atomic<int>> seen(40);
    std::atomic<size_t> known{0};
    std::atomic<bool> too_soon{false};
    std::atomic<int> done{0};
    GrowingPool pool(Context(), workers, [&](size_t i) -> Status {
      if (i >= known) too_soon = true;
      ++seen[i];
      ++done;
      return {};
    });
    known = 10;
    pool.Grow(10);
    // The first part is under way while the owner still decides the rest.
    for (int k = 0; k < 500 && done < 10; ++k) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(done.load(), 10);
    known = 40;
    pool.Grow(40);
    pool.Grow(20);  // a smaller count forgets nothing
    ASSERT_TRUE(pool.Finish().has_value());
    EXPECT_FALSE(too_soon.load());
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
  }
}

TEST(GrowingPoolTest, OneWorkerTakesItemsInListOrder) {
  std::vector<size_t> order;
  GrowingPool pool(Context(), 1, [&](size_t i) -> Status {
    order.push_back(i);
    return {};
  });
  pool.Grow(5);
  pool.Grow(12);
  ASSERT_TRUE(pool.Finish().has_value());
  std::vector<size_t> want(12);
  std::iota(want.begin(), want.end(), size_t{0});
  EXPECT_EQ(order, want);
}

TEST(GrowingPoolTest, TheFirstFailureStopsTheHandingOut) {
  std::atomic<int> after{0};
  GrowingPool pool(Context(), 1, [&](size_t i) -> Status {
    if (i == 3) return Fail("item 3 failed");
    if (i > 3) ++after;
    return {};
  });
  pool.Grow(10);
  pool.Grow(20);
  const Status st = pool.Finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "item 3 failed");
  EXPECT_EQ(after.load(), 0);
}

TEST(GrowingPoolTest, ACancelledContextEndsIt) {
  const Context ctx;
  std::atomic<int> worked{0};
  GrowingPool pool(ctx, 2, [&](size_t) -> Status {
    ++worked;
    return {};
  });
  ctx.Cancel();
  pool.Grow(50);
  const Status st = pool.Finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrorKind::kCancelled));
  EXPECT_EQ(worked.load(), 0);
}

// Given up before it is finished, it waits for the items running and
// starts no more.
TEST(GrowingPoolTest, GivenUpItWaitsForWhatRuns) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  {
    GrowingPool pool(Context(), 2, [&](size_t) -> Status {
      ++started;
      while (!release) std::this_thread::sleep_for(1ms);
      ++finished;
      return {};
    });
    pool.Grow(10);
    for (int k = 0; k < 500 && started < 2; ++k) std::this_thread::sleep_for(1ms);
    release = true;
  }
  EXPECT_EQ(started.load(), finished.load());
}

}  // namespace
}  // namespace kvt
