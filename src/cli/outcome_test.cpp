/*
 * Tests how an operation's outcome becomes a result line, a retry, an exit code or a status file
 * warning. The retry tests pass in lambdas that count their calls or cancel the context, and the
 * reporter tests capture the printed text or write into a temporary folder.
 */
#include "cli/outcome.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fs.h"
#include "testing/temp_dir.h"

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
            "\"files\":3,\"patched\":0,\"repaired\":1,\"reused\":1,\"seconds\":1.5,\"upToDate\":false,\"version\":7}\n");
}

TEST(OutcomeTest, WithWaitRetriesOnlyWhilePlayerRuns) {
  int calls = 0;
  const std::function<Result<int>()> busy_then_done = [&]() -> Result<int> {
    // Fails on the first call and succeeds on the second. The wrapping checks that the
    // player-running kind is still found under added context.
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
  // This really sleeps one retry interval, 2 seconds, well inside the 30 allowed.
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
    // Cancelling inside the operation means the context is already cancelled when the sleep
    // starts, so the test does not sit out the hour.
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
  // The code comes from the wrapped security error, while the printed text keeps the "refresh"
  // prefix.
  EXPECT_EQ(ReportFailure(rep, Wrap("refresh", Error::Security(Failure::kExpired, "x"))), 3);
  EXPECT_EQ(rep.Snapshot().exit_code, 3);
  EXPECT_EQ(human, "error ERROR refresh: Expired: x\n");
  human.clear();
  EXPECT_EQ(ReportFailure(rep, Wrap("GET x", Error::Cancelled())), 1);
  EXPECT_EQ(rep.Snapshot().error_kind, "Cancelled");
  EXPECT_EQ(human,
            "error ERROR GET x: operation cancelled\n"
            "stopped; what was downloaded is kept, and the next run continues where this one stopped\n");
}

TEST(OutcomeTest, StatusFileLeftBehindIsWarnedAbout) {
  const test::TempDir dir("outcome");
  // A file where the status file's folder should be fails every write, as
  // a reader holding the status file open does on Windows.
  ASSERT_TRUE(platform::WriteFileDurably(dir.Path("state"), "in the way", 0644).has_value());
  Reporter rep(Reporter::Options{.path = dir.Path("state/status.json")});
  rep.Phase("done", "engine v2 (b2) installed");
  // The write behind Phase has already failed here; this call tries again and fails at creating
  // the folder.
  const std::string warning = FinishStatusFile(rep);
  EXPECT_TRUE(
      warning.starts_with("warning: the status file still shows an earlier status, not "
                          "this run's \"done: engine v2 (b2) installed\": mkdir " +
                          dir.Path("state") + ": "))
      << warning;
  EXPECT_TRUE(warning.ends_with("\n")) << warning;

  // Once the file can be written again, the run ends with it and no word.
  ASSERT_TRUE(platform::RemoveFile(dir.Path("state")).has_value());
  // No new phase is set: the reporter still holds the unwritten status, and this flush creates the
  // folder and writes it.
  EXPECT_EQ(FinishStatusFile(rep), "");
  const auto content = platform::ReadFile(dir.Path("state/status.json"));
  ASSERT_TRUE(content.has_value());
  EXPECT_NE(content->find("\"phase\":\"done\""), std::string::npos) << *content;
}

}  // namespace
}  // namespace kvt::cli
