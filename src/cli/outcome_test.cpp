/*
 * Pins down what a run tells its callers when it ends: the result lines, the exit codes and
 * messages of failures, the offline-start decision, the wait for a running player and the last
 * write of the status file. Exact strings are compared where programs or people read them, so a
 * change of wording or key order fails here. The tests share no state; the one that writes files
 * does so in its own temporary folder.
 */
#include "cli/outcome.h"

#include <gtest/gtest.h>

#include <thread>

#include "cli/offline_start.h"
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

// The first result has an empty held_back, which leaves out both heldBack and heldVersion. The
// second sets it, and the two keys must then stand between files and installedVersion to keep the
// order.
TEST(OutcomeTest, CheckResultLineKeysInAlphabeticalOrder) {
  CheckResult r{.version = 5,
                .build_id = "1.0.5",
                .update_available = true,
                .installed_version = 4,
                .files = 300,
                .reused = 288,
                .download_files = 12,
                .download_bytes = 3456,
                .patched = 2,
                .held_back = {},
                .held_version = 0};
  EXPECT_EQ(
      CheckResultLine(r),
      "result {\"buildId\":\"1.0.5\",\"downloadBytes\":3456,\"downloadFiles\":12,\"files\":300,"
      "\"installedVersion\":4,\"patched\":2,\"reused\":288,\"updateAvailable\":true,\"version\":5}"
      "\n");
  // A release held back is named; nothing installed is version 0.
  r = CheckResult{.version = 4,
                  .build_id = "b4",
                  .update_available = false,
                  .installed_version = 0,
                  .files = 2,
                  .reused = 2,
                  .download_files = 0,
                  .download_bytes = 0,
                  .patched = 0,
                  .held_back = "rollout",
                  .held_version = 5};
  EXPECT_EQ(CheckResultLine(r),
            "result {\"buildId\":\"b4\",\"downloadBytes\":0,\"downloadFiles\":0,\"files\":2,"
            "\"heldBack\":\"rollout\",\"heldVersion\":5,\"installedVersion\":0,\"patched\":0,"
            "\"reused\":2,"
            "\"updateAvailable\":false,\"version\":4}\n");
}

// Which failures of the update let run -offline-ok start the installed
// version: an unreachable store and expired metadata, however wrapped;
// never a failed check of what the store served, nor a cancelled run.
TEST(OutcomeTest, OfflineStartOnlyForAnUnreachableStoreOrExpiredMetadata) {
  // Both the retryable mark and the path in front must leave the kind readable as Network.
  const Error network = Wrap("data/a.bin", Error::Retryable(Error("GET x: connection refused")));
  struct Case {
    const char* name;
    Error err;
    const char* kind;  // empty: not allowed
  } cases[] = {
      {"unreachable", network, "Network"},
      {"expired", Wrap("refresh", Error::Security(Failure::kExpired, "timestamp v3 expired")),
       "Expired"},
      {"untrusted certificate",
       Wrap("GET https://cdn.example/timestamp.kvtm",
            Error(ErrorKind::kCertificate, "the server's certificate is not trusted (unknown issuer)")),
       "Certificate"},
      {"bad signature", Error::Security(Failure::kBadSignature, "0 valid"), ""},
      {"rollback", Error::Security(Failure::kRollback, "older"), ""},
      {"hash mismatch", Wrap("data/a.bin", Error::Security(Failure::kHashMismatch, "object")), ""},
      {"bad format", Error::Security(Failure::kBadFormat, "magic"), ""},
      {"length mismatch", Error::Security(Failure::kLengthMismatch, "pin"), ""},
      {"root chain", Error::Security(Failure::kRootChain, "gap"), ""},
      {"cancelled", Wrap("GET x", Error::Cancelled()), ""},
      {"player running", ErrPlayerRunning(), ""},
      {"plain", Error("the store has no timestamp.kvtm"), ""},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, as all rows share the same two checks.
    SCOPED_TRACE(c.name);
    const auto cause = OfflineCauseOf(c.err);
    EXPECT_EQ(AllowsOfflineStart(c.err), *c.kind != '\0');
    // The kind is compared too, so a failure allowed for the wrong reason is caught. A refused
    // case has no cause, which becomes an empty string and matches the empty kind in its row.
    EXPECT_EQ(cause ? std::string(cause->kind) : std::string(), c.kind);
  }
  Current installed{.version = 3,
                    .build_id = "1.0.3",
                    .dir = "game/3",
                    .entry = "bin/player.exe",
                    .channel = {},
                    .previous = {},
                    .installed_at = {}};
  EXPECT_EQ(OfflineMessage(installed, *OfflineCauseOf(network)),
            "starting engine v3 (1.0.3) without updating: the store could not be reached");
  // Without a build id the parentheses must go as well, not stay behind empty.
  installed.build_id.clear();
  EXPECT_EQ(OfflineMessage(installed, *OfflineCauseOf(Error::Security(Failure::kExpired, "x"))),
            "starting engine v3 without updating: the store's signed metadata has expired");
}

// The operation refuses on its first call and succeeds on the second, so the call count shows
// whether a retry took place. The refusal is wrapped in "swap", which proves that WithWait looks
// through wrapping.
TEST(OutcomeTest, WithWaitRetriesOnlyWhilePlayerRuns) {
  int calls = 0;
  const std::function<Result<int>()> busy_then_done = [&]() -> Result<int> {
    if (++calls < 2) return Fail(Wrap("swap", ErrPlayerRunning()));
    return 42;
  };
  // No wait: the first refusal comes back at once.
  auto r = WithWait<int>(Context(), 0s, busy_then_done);
  ASSERT_FALSE(r.has_value());
  // The wrapped refusal keeps the exit code of a running player, 4.
  EXPECT_EQ(ExitCodeFor(r.error()), 4);
  EXPECT_EQ(calls, 1);
  // With a wait, the next attempt succeeds.
  calls = 0;
  // The reset counter makes the operation refuse once more. WithWait then sleeps one retry
  // interval, so this step really takes about 2 seconds, well inside the 30 allowed.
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
  // A count of 1 despite the 30 seconds shows that the kind of failure decides, not the time left.
  EXPECT_EQ(calls, 1);
}

// The operation cancels the context itself before it refuses, so the sleep that follows fails at
// once and the hour is never waited out. The caller must get the cancellation, exit code 1, and
// not the refusal that led to the wait, which would give 4.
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

// Follows one failure into three places: the returned exit code, the status snapshot and the line
// for people. The expired metadata gives 3, the cancelled run 1 and an extra line about
// continuing.
TEST(OutcomeTest, FailRecordsCodeInStatus) {
  std::string human;
  Reporter rep(Reporter::Options{.human = [&](std::string_view l) { human += l; }});
  EXPECT_EQ(ReportFailure(rep, Wrap("refresh", Error::Security(Failure::kExpired, "x"))), 3);
  EXPECT_EQ(rep.Snapshot().exit_code, 3);
  EXPECT_EQ(human, "error ERROR refresh: Expired: x\n");
  // The callback appends, so the first failure's line has to go before the second is compared.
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
  // This write fails because "state" is a file and cannot serve as a folder. The reporter keeps
  // the status, and FinishStatusFile tries it again.
  rep.Phase("done", "engine v2 (b2) installed");
  const std::string warning = FinishStatusFile(rep);
  // Only the text up to the path is compared, since the system's own reason follows it and differs
  // between platforms.
  EXPECT_TRUE(
      warning.starts_with("warning: the status file still shows an earlier status, not "
                          "this run's \"done: engine v2 (b2) installed\": mkdir " +
                          dir.Path("state") + ": "))
      << warning;
  EXPECT_TRUE(warning.ends_with("\n")) << warning;

  // Once the file can be written again, the run ends with it and no word.
  ASSERT_TRUE(platform::RemoveFile(dir.Path("state")).has_value());
  // No new phase is reported in between, so the write that succeeds now carries the status that
  // was missed earlier.
  EXPECT_EQ(FinishStatusFile(rep), "");
  const auto content = platform::ReadFile(dir.Path("state/status.json"));
  ASSERT_TRUE(content.has_value());
  // An empty warning alone would not prove a write, so the file itself must show the final phase.
  EXPECT_NE(content->find("\"phase\":\"done\""), std::string::npos) << *content;
}

}  // namespace
}  // namespace kvt::cli
