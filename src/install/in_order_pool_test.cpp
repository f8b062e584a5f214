/*
 * Exercises ForEachInOrder with one worker, which takes the plain loop on the calling thread, and
 * with several, which start real threads. The compute callbacks may run on many threads at once,
 * so they touch only their argument or atomics. The use callbacks run on the test's own thread and
 * can change plain locals without a lock.
 */
#include "install/in_order_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kvt {
namespace {

TEST(InOrderPoolTest, ResultsAreTakenInListOrderWhateverOrderTheyFinishIn) {
  for (const size_t workers : {1u, 2u, 4u, 16u}) {
    SCOPED_TRACE(workers);
    std::vector<size_t> taken;
    const std::function<size_t(size_t)> compute = [](size_t i) {
      // Early items take longest, so later ones finish first.
      std::this_thread::sleep_for(std::chrono::microseconds(i < 4 ? 2000 : 0));
      return i * 10;
    };
    const std::function<Status(size_t, size_t&)> use = [&](size_t i, size_t& r) -> Status {
      EXPECT_EQ(r, i * 10);
      taken.push_back(i);
      return {};
    };
    ASSERT_TRUE(ForEachInOrder<size_t>(50, workers, compute, use));
    std::vector<size_t> expected(50);
    for (size_t i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(taken, expected);
  }
}

TEST(InOrderPoolTest, FirstErrorOfUseStopsTheWalk) {
  for (const size_t workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    std::atomic<size_t> computed{0};
    std::atomic<bool> failed{false};
    size_t used = 0;
    // Items past the failing one wait for the failure, so however the
    // threads are scheduled, the walk has stopped long before the end.
    const std::function<int(size_t)> compute = [&](size_t i) {
      // With one worker the plain loop returns on the error of item 5, so item 6 is not computed
      // and the wait below is not entered.
      ++computed;
      while (i > 5 && !failed.load()) std::this_thread::yield();
      return 0;
    };
    const std::function<Status(size_t, int&)> use = [&](size_t i, int&) -> Status {
      ++used;
      if (i == 5) {
        // Must be set before the error is returned: workers held in compute on items past 5 wait
        // for it, and ForEachInOrder joins them before it returns.
        failed = true;
        return Fail("stop at 5");
      }
      return {};
    };
    const Status st = ForEachInOrder<int>(1000, workers, compute, use);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "stop at 5");
    // Items 0 to 5, the failing one included.
    EXPECT_EQ(used, 6u);
    EXPECT_LT(computed.load(), 1000u);  // the workers stopped early
  }
}

// The worker count is capped at the item count, so 4 becomes 0 and the plain loop runs zero times;
// a call of use would turn the result into an error.
TEST(InOrderPoolTest, NoItems) {
  const std::function<int(size_t)> compute = [](size_t) { return 0; };
  const std::function<Status(size_t, int&)> use = [](size_t, int&) -> Status { return Fail("never"); };
  EXPECT_TRUE(ForEachInOrder<int>(0, 4, compute, use));
}

}  // namespace
}  // namespace kvt
