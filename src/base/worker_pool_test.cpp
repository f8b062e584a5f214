#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "base/format.h"

namespace kvt {
namespace {

TEST(WorkerPoolTest, RunsEveryItemOnce) {
  for (const int64_t workers : {-1, 0, 1, 3, 100}) {
    SCOPED_TRACE(workers);
    std::vector<std::atomic<int>> seen(50);
    const auto work = [&](size_t i) -> Status {
      seen[i]++;
      return {};
    };
    ASSERT_TRUE(ForEachIndex(Context(), seen.size(), workers, work).has_value());
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
  }
  // Nothing to do is done at once.
  EXPECT_TRUE(ForEachIndex(Context(), 0, 4, [](size_t) -> Status { return Fail("never called"); }));
}

TEST(WorkerPoolTest, OneWorkerRunsInListOrderOnTheCallingThread) {
  std::vector<size_t> order;
  std::set<std::thread::id> threads;
  const auto work = [&](size_t i) -> Status {
    order.push_back(i);
    threads.insert(std::this_thread::get_id());
    return {};
  };
  ASSERT_TRUE(ForEachIndex(Context(), 20, 1, work).has_value());
  std::vector<size_t> expected(20);
  std::iota(expected.begin(), expected.end(), size_t{0});
  EXPECT_EQ(order, expected);
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// Each thread's state is its own and lives from item to item: no state is
// used by two threads, states are no more than workers, and every item is
// done once whatever the worker count.
TEST(WorkerPoolTest, EachThreadKeepsItsOwnState) {
  struct Tally {
    std::thread::id owner;
    std::vector<size_t> items;
  };
  for (const int64_t workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    std::mutex mu;
    std::vector<size_t> all;
    std::atomic<int64_t> states{0};
    std::atomic<bool> shared{false};
    const auto work = [&](Tally& t, size_t i) -> Status {
      if (t.items.empty()) {
        ++states;
        t.owner = std::this_thread::get_id();
      }
      if (t.owner != std::this_thread::get_id()) shared = true;
      t.items.push_back(i);
      const std::lock_guard lock(mu);
      all.push_back(i);
      return {};
    };
    ASSERT_TRUE(ForEachIndex<Tally>(Context(), 200, workers, work).has_value());
    std::sort(all.begin(), all.end());
    std::vector<size_t> expected(200);
    std::iota(expected.begin(), expected.end(), size_t{0});
    EXPECT_EQ(all, expected);
    EXPECT_LE(states.load(), workers);
    EXPECT_FALSE(shared.load());
  }
}

TEST(WorkerPoolTest, FirstFailureStopsHandingOut) {
  std::atomic<int> ran{0};
  std::atomic<bool> failing{false};
  const auto work = [&](size_t i) -> Status {
    ran++;
    if (i == 5) {
      failing = true;
      return Fail(Errorf("job %d failed", i));
    }
    // Jobs past the failing one wait for it and then take a while, so however
    // the threads are scheduled, the other worker can finish only a few
    // before the failure is seen: running through to the end means the
    // failure did not stop the handing out.
    if (i > 5) {
      while (!failing.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  };
  const Status st = ForEachIndex(Context(), 1000, 2, work);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "job 5 failed");
  EXPECT_LT(ran.load(), 1000);
}

// Which error comes back when two items fail: the first to fail, or the one
// of the lower index, which does not depend on timing. Item 3 fails only
// after item 7 has failed, so 7 is always the first to fail.
TEST(WorkerPoolTest, PicksTheErrorAsAsked) {
  struct Case {
    PoolError keep;
    const char* want;
  } cases[] = {{PoolError::kFirstToFail, "item 7"}, {PoolError::kLowestIndex, "item 3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::atomic<bool> seven_failed{false};
    const auto work = [&](size_t i) -> Status {
      if (i == 3) {
        while (!seven_failed.load()) std::this_thread::yield();
        // Item 7's worker records its failure as soon as it returns; the
        // pool offers no moment to wait for, so this one gives it ample time.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return Fail(Errorf("item %d", i));
      }
      if (i == 7) {
        seven_failed = true;
        return Fail(Errorf("item %d", i));
      }
      return {};
    };
    // Item 3 blocks one worker until item 7 fails on the other.
    const Status st = ForEachIndex(Context(), 10, 2, work, c.keep);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
  }
}

TEST(WorkerPoolTest, OutsideCancellationEndsWithCancelledError) {
  Context ctx;
  std::atomic<int> ran{0};
  const auto work = [&](size_t i) -> Status {
    ran++;
    if (i == 3) ctx.Cancel();
    // As above: later jobs wait for the cancellation and take a while.
    if (i > 3) {
      while (!ctx.Cancelled()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  };
  const Status st = ForEachIndex(ctx, 1000, 2, work);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrorKind::kCancelled));
  EXPECT_LT(ran.load(), 1000);
}

}  // namespace
}  // namespace kvt
