#include "install/run_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

#include "base/format.h"

namespace kvt {
namespace {

std::vector<int> Numbers(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(RunJobsTest, RunsEveryJobOnce) {
  for (int64_t parallel : {-1, 0, 1, 3, 100}) {
    SCOPED_TRACE(parallel);
    const auto jobs = Numbers(50);
    std::vector<std::atomic<int>> seen(jobs.size());
    const std::function<Status(const int&)> step = [&](const int& j) -> Status {
      seen[static_cast<size_t>(j)]++;
      return {};
    };
    ASSERT_TRUE(RunJobs<int>(Context(), parallel, jobs, step).has_value());
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
  }
}

TEST(RunJobsTest, OneWorkerRunsInListOrder) {
  const auto jobs = Numbers(20);
  std::vector<int> order;
  const std::function<Status(const int&)> step = [&](const int& j) -> Status {
    order.push_back(j);
    return {};
  };
  ASSERT_TRUE(RunJobs<int>(Context(), 1, jobs, step).has_value());
  EXPECT_EQ(order, jobs);
}

TEST(RunJobsTest, FirstFailureStopsHandingOut) {
  const auto jobs = Numbers(1000);
  std::atomic<int> ran{0};
  std::atomic<bool> failing{false};
  const std::function<Status(const int&)> step = [&](const int& j) -> Status {
    ran++;
    if (j == 5) {
      failing = true;
      return Fail(Errorf("job %d failed", j));
    }
    // Jobs past the failing one wait for it and then take a while, so however
    // the threads are scheduled, the other worker can finish only a few
    // before the failure is seen: running through to the end means the
    // failure did not stop the handing out.
    if (j > 5) {
      while (!failing.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  };
  const Status st = RunJobs<int>(Context(), 2, jobs, step);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "job 5 failed");
  EXPECT_LT(ran.load(), 1000);
}

TEST(RunJobsTest, OutsideCancellationEndsWithCancelledError) {
  Context ctx;
  const auto jobs = Numbers(1000);
  std::atomic<int> ran{0};
  const std::function<Status(const int&)> step = [&](const int& j) -> Status {
    ran++;
    if (j == 3) ctx.Cancel();
    // As above: later jobs wait for the cancellation and take a while.
    if (j > 3) {
      while (!ctx.Cancelled()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  };
  const Status st = RunJobs<int>(ctx, 2, jobs, step);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrorKind::kCancelled));
  EXPECT_LT(ran.load(), 1000);
}

}  // namespace
}  // namespace kvt
