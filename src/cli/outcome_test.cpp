#include "cli/outcome.h"

#include <gtest/gtest.h>

#include <thread>

namespace kvt::cli {
namespace {

using namespace std::chrono_literals;

TEST(OutcomeTest, ResultLineKeysInAlphabeticalOrder) {
  UpdateResult r{.version = 7,
                 .build_id = "b<7>",
                 .up_to_date = false,
                 .files = 3,
                 .reused = 1,
                 .downloaded = 2,
                 .downloaded_bytes = 1234,
                 .repaired = {"a (missing)"},
                 .duration = 1500ms};
  EXPECT_EQ(ResultLine(r),
            "result {\"buildId\":\"b\\u003c7\\u003e\",\"downloaded\":2,\"downloadedBytes\":1234,"
            "\"files\":3,\"repaired\":1,\"reused\":1,\"seconds\":1.5,\"upToDate\":false,\"version\":7}\n");
}

TEST(OutcomeTest, WithWaitRetriesOnlyWhilePlayerRuns) {
  int calls = 0;
  const std::function<Result<int>()> busy_then_done = [&]() -> Result<int> {
    if (++calls < 2) return Fail(Wrap("swap", ErrPlayerRunning()));
    return 42;
  };
  // No wait: the first refusal comes back at once.
  auto r = WithWait<int>(Context(), 0s, busy_then_done);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ExitCodeFor(r.error()), 4);
  EXPECT_EQ(calls, 1);
  // With a wait, the next attempt succeeds.
  calls = 0;
  r = WithWait<int>(Context(), 30s, busy_then_done);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(calls, 2);
  // Other failures are not retried.
  calls = 0;
  const std::function<Result<int>()> broken = [&]() -> Result<int> {
    ++calls;
    return Fail("disk full");
  };
  EXPECT_FALSE(WithWait<int>(Context(), 30s, broken).has_value());
  EXPECT_EQ(calls, 1);
}

TEST(OutcomeTest, CtrlCEndsTheWait) {
  Context ctx;
  const std::function<Result<int>()> busy = [&]() -> Result<int> {
    ctx.Cancel();
    return Fail(ErrPlayerRunning());
  };
  const auto r = WithWait<int>(ctx, std::chrono::hours(1), busy);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrorKind::kCancelled));
  EXPECT_EQ(ExitCodeFor(r.error()), 1);
}

TEST(OutcomeTest, FailRecordsCodeInStatus) {
  std::string human;
  Reporter rep(Reporter::Options{.human = [&](std::string_view l) { human += l; }});
  EXPECT_EQ(ReportFailure(rep, Wrap("refresh", Error::Security(Failure::kExpired, "x"))), 3);
  EXPECT_EQ(rep.Snapshot().exit_code, 3);
  EXPECT_EQ(human, "error ERROR refresh: Expired: x\n");
}

}  // namespace
}  // namespace kvt::cli
