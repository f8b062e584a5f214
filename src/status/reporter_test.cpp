#include "status/reporter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;

// A reporter on fake clocks that records every line it writes.
struct Harness {
  std::chrono::steady_clock::time_point mono{};
  SystemTime wall = SystemTime{} + std::chrono::seconds(1765800000);
  std::vector<std::string> json, human;
  std::string path;
  Reporter reporter;

  explicit Harness(std::string status_path = "")
      : path(status_path),
        reporter(Reporter::Options{
            .path = status_path,
            .json = [this](std::string_view l) { json.emplace_back(l); },
            .human = [this](std::string_view l) { human.emplace_back(l); },
            .monotonic = [this] { return mono; },
            .wall = [this] { return wall; },
            .pid = 4242,
        }) {}
  void Advance(std::chrono::nanoseconds d) {
    mono += d;
    wall += std::chrono::duration_cast<SystemTime::duration>(d);
  }
};

TEST(ReporterTest, ThrottleTimeline) {
  Harness h;
  h.reporter.FileDone();  // first update: written though unforced
  EXPECT_EQ(h.json.size(), 1u);
  EXPECT_TRUE(h.human.empty());

  h.Advance(100ms);
  h.reporter.FileDone();  // inside the window: memory only
  EXPECT_EQ(h.json.size(), 1u);
  EXPECT_EQ(h.reporter.Snapshot().files_done, 2);

  h.reporter.Phase("download", "3 files to download (30 bytes)");  // forced, carries both
  ASSERT_EQ(h.json.size(), 2u);
  EXPECT_NE(h.json[1].find("\"filesDone\":2"), std::string::npos);
  ASSERT_EQ(h.human.size(), 1u);
  EXPECT_EQ(h.human[0], "download: 3 files to download (30 bytes)\n");

  h.Advance(249ms);  // the forced write started a new window
  h.reporter.AddBytes(10);
  EXPECT_EQ(h.json.size(), 2u);
  h.Advance(1ms);  // exactly 250 ms after the last write
  h.reporter.AddBytes(10);
  ASSERT_EQ(h.json.size(), 3u);
  EXPECT_NE(h.json[2].find("\"bytesDone\":20"), std::string::npos);
  EXPECT_EQ(h.human.size(), 1u);
}

TEST(ReporterTest, RecordLayoutAndOmittedMembers) {
  Harness h;
  h.Advance(1500ms);
  h.reporter.Update([](StatusRecord&) {}, true);
  EXPECT_EQ(h.json[0],
            "{\"schema\":1,\"pid\":4242,\"phase\":\"\",\"filesDone\":0,\"filesTotal\":0,"
            "\"bytesDone\":0,\"bytesTotal\":0,\"bytesPerSec\":0,\"etaSeconds\":0,\"exitCode\":0,"
            "\"updatedAt\":\"2025-12-15T12:00:01.5Z\"}\n");
  h.reporter.Update(
      [](StatusRecord& st) {
        st.phase = "running";
        st.message = "player <started> & \xff";
        st.version = 7;
        st.build_id = "b7";
        st.player_pid = 99;
      },
      true);
  EXPECT_EQ(h.json[1],
            "{\"schema\":1,\"pid\":4242,\"phase\":\"running\",\"message\":\"player \\u003cstarted\\u003e "
            "\\u0026 \\ufffd\",\"version\":7,\"buildId\":\"b7\",\"filesDone\":0,\"filesTotal\":0,"
            "\"bytesDone\":0,\"bytesTotal\":0,\"bytesPerSec\":0,\"etaSeconds\":0,\"exitCode\":0,"
            "\"playerPid\":99,\"updatedAt\":\"2025-12-15T12:00:01.5Z\"}\n");
}

TEST(ReporterTest, LiveOperationMembersComeLast) {
  StatusRecord st;
  st.schema = 1;
  st.phase = "done";
  st.run_ended = true;
  st.channel = "beta";
  st.held_back = "rollout";
  st.held_version = 12;
  st.rollout_share = "5%";
  EXPECT_EQ(StatusJSON(st),
            "{\"schema\":1,\"pid\":0,\"phase\":\"done\",\"filesDone\":0,\"filesTotal\":0,\"bytesDone\":0,"
            "\"bytesTotal\":0,\"bytesPerSec\":0,\"etaSeconds\":0,\"exitCode\":0,\"updatedAt\":\"\","
            "\"runEnded\":true,\"runExitCode\":0,\"channel\":\"beta\",\"heldBack\":\"rollout\","
            "\"heldVersion\":12,\"rolloutShare\":\"5%\"}");
}

// A run that starts the installed version without updating says why in
// its last member, through the launch's phases to the end of the run.
TEST(ReporterTest, OfflineComesLastAndOutlivesPhaseChanges) {
  Harness h;
  h.reporter.Update(
      [](StatusRecord& st) {
        st.phase = "offline";
        st.error = "GET timestamp.kvtm: connection refused";
        st.error_kind = "Network";
        st.offline = "Network";
        st.held_back = "hold";
        st.held_version = 3;
      },
      true);
  ASSERT_EQ(h.json.size(), 1u);
  EXPECT_TRUE(
      h.json[0].ends_with(",\"heldBack\":\"hold\",\"heldVersion\":3,\"offline\":\"Network\"}\n"))
      << h.json[0];
  h.reporter.Phase("launch", "player.exe ");
  h.reporter.End({.exit_code = 0});
  const StatusRecord st = h.reporter.Snapshot();
  EXPECT_EQ(st.offline, "Network");
  EXPECT_EQ(st.error_kind, "");
  EXPECT_NE(h.json.back().find("\"runEnded\":true"), std::string::npos) << h.json.back();
  EXPECT_NE(h.json.back().find("\"offline\":\"Network\""), std::string::npos) << h.json.back();
}

// A retry is a forced write: the status and its JSON line say which attempt
// of how many comes when, the human line is the retry's own, and the
// members stay until the store answers again (bytes once the attempt has
// begun) or the phase moves on.
TEST(ReporterTest, RetryIsToldInTheRecordUntilTheStoreAnswersAgain) {
  Harness h;
  h.reporter.Phase("download", "1 files to download (10 bytes)");
  h.Advance(100ms);
  h.reporter.Retry("GET a.bin: 503 Service Unavailable", 2s, 3, 6);
  ASSERT_EQ(h.json.size(), 2u);  // forced, inside the throttle's window
  EXPECT_NE(h.json[1].find(
                ",\"updatedAt\":\"2025-12-15T12:00:00.1Z\","
                "\"retry\":\"retrying in 2s (attempt 3 of 6): GET a.bin: 503 Service Unavailable\","
                "\"retryAttempt\":3,\"retryAttempts\":6,\"retryAt\":\"2025-12-15T12:00:02.1Z\"}\n"),
            std::string::npos)
      << h.json[1];
  ASSERT_EQ(h.human.size(), 2u);
  EXPECT_EQ(h.human[1], "retrying in 2s (attempt 3 of 6): GET a.bin: 503 Service Unavailable\n");

  // Bytes of other downloads while the wait lasts leave it told.
  h.Advance(1s);
  h.reporter.AddBytes(4);
  EXPECT_EQ(h.reporter.Snapshot().retry_attempt, 3);
  // Bytes once the attempt has begun: it is over.
  h.Advance(1s);
  h.reporter.AddBytes(4);
  const StatusRecord answered = h.reporter.Snapshot();
  EXPECT_EQ(answered.retry, "");
  EXPECT_EQ(answered.retry_attempt, 0);
  EXPECT_EQ(answered.retry_attempts, 0);
  EXPECT_EQ(answered.retry_at, "");
  EXPECT_EQ(h.json.back().find("\"retry"), std::string::npos) << h.json.back();

  // A wait of half a second, then the next phase, or a failure, ends it.
  h.reporter.Retry("GET timestamp.kvtm: connection reset", 500ms, 2, 6);
  EXPECT_EQ(h.human.back(),
            "retrying in 0.5s (attempt 2 of 6): GET timestamp.kvtm: connection reset\n");
  EXPECT_EQ(h.reporter.Snapshot().retry_at, "2025-12-15T12:00:02.6Z");
  h.reporter.Phase("swap", "committing game/1");
  EXPECT_EQ(h.reporter.Snapshot().retry, "");
  h.reporter.Retry("GET b.bin: 500 Internal Server Error", 8s, 6, 6);
  h.reporter.FailCode(Error("GET b.bin: 500 Internal Server Error"), 1);
  EXPECT_EQ(h.reporter.Snapshot().retry_attempts, 0);
  EXPECT_EQ(h.json.back().find("\"retry"), std::string::npos) << h.json.back();
}

TEST(ReporterTest, RateAndEstimate) {
  Harness h;
  h.reporter.Update([](StatusRecord& st) { st.bytes_total = 1000; }, false);  // start
  h.Advance(2s);
  h.reporter.AddBytes(400);
  auto st = h.reporter.Snapshot();
  EXPECT_DOUBLE_EQ(st.bytes_per_sec, 200);
  EXPECT_DOUBLE_EQ(st.eta_seconds, 3);
  // A reset of the byte count keeps the last rate and estimate.
  h.Advance(1s);
  h.reporter.Update([](StatusRecord& st) { st.bytes_done = 0; }, false);
  st = h.reporter.Snapshot();
  EXPECT_DOUBLE_EQ(st.bytes_per_sec, 200);
  EXPECT_DOUBLE_EQ(st.eta_seconds, 3);
}

TEST(ReporterTest, PhaseAndFailureRules) {
  Harness h;
  h.reporter.Phase("refresh", "verifying signed engine metadata");
  h.reporter.FailCode(Error("timestamp.kvtm: Expired: x"), 3);
  auto st = h.reporter.Snapshot();
  EXPECT_EQ(st.phase, "error");
  EXPECT_EQ(st.message, "verifying signed engine metadata");
  EXPECT_EQ(h.human.back(), "error: verifying signed engine metadata ERROR timestamp.kvtm: Expired: x\n");
  h.reporter.Phase("error", "still failing");
  st = h.reporter.Snapshot();
  EXPECT_EQ(st.error, "timestamp.kvtm: Expired: x");
  EXPECT_EQ(st.exit_code, 3);
  h.reporter.Phase("refresh", "again");
  st = h.reporter.Snapshot();
  EXPECT_EQ(st.error, "");
  EXPECT_EQ(st.exit_code, 0);

  Harness fresh;
  fresh.reporter.FailCode(Error("boom"), 1);
  EXPECT_EQ(fresh.human.back(), "error ERROR boom\n");
}

TEST(ReporterTest, StatusFileHoldsLastWriteWithoutNewline) {
  const test::TempDir dir("reporter");
  const std::string path = dir.Path("launcher/status.json");
  Harness h(path);
  h.reporter.Phase("verify", "hashing 2 files of game/7");
  const auto content = platform::ReadFile(path);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content + "\n", h.json.back());
}

TEST(ReporterTest, FlushWritesTheStatusFileOnlyWhenItMissedAChange) {
  const test::TempDir dir("reporter");
  // A file where the status file's folder should be fails every write, as
  // a reader holding the status file open does on Windows.
  ASSERT_TRUE(platform::WriteFileDurably(dir.Path("state"), "in the way", 0644).has_value());
  const std::string path = dir.Path("state/status.json");
  Harness h(path);
  h.reporter.Phase("done", "engine v2 installed");
  EXPECT_FALSE(h.reporter.FlushStatusFile().has_value());

  ASSERT_TRUE(platform::RemoveFile(dir.Path("state")).has_value());
  h.Advance(1s);
  ASSERT_TRUE(h.reporter.FlushStatusFile().has_value());
  auto content = platform::ReadFile(path);
  ASSERT_TRUE(content.has_value());
  EXPECT_NE(content->find("\"phase\":\"done\""), std::string::npos) << *content;
  EXPECT_EQ(h.json.size(), 1u);  // the file caught up; the stream had it already

  // A current file is left alone.
  ASSERT_TRUE(platform::RemoveFile(path).has_value());
  ASSERT_TRUE(h.reporter.FlushStatusFile().has_value());
  EXPECT_FALSE(platform::FileExists(path));

  // So is one whose last change still waits out the throttle: until the
  // flush.
  h.reporter.FileDone();
  h.reporter.FileDone();
  content = platform::ReadFile(path);
  ASSERT_TRUE(content.has_value());
  EXPECT_NE(content->find("\"filesDone\":1"), std::string::npos) << *content;
  ASSERT_TRUE(h.reporter.FlushStatusFile().has_value());
  content = platform::ReadFile(path);
  ASSERT_TRUE(content.has_value());
  EXPECT_NE(content->find("\"filesDone\":2"), std::string::npos) << *content;
}

TEST(ReporterTest, ConcurrentWorkersNeverSplitLines) {
  Reporter::Options opt;
  std::vector<std::string> lines;
  opt.json = [&](std::string_view l) { lines.emplace_back(l); };
  Reporter r(opt);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      for (int j = 0; j < 500; ++j) {
        r.FileDone();
        r.AddBytes(2);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(r.Snapshot().files_done, 2000);
  EXPECT_EQ(r.Snapshot().bytes_done, 4000);
  for (const auto& l : lines) EXPECT_EQ(l.back(), '\n');
}

// A reporter whose human lines and progress line share one screen, as
// they share standard error on a terminal.
struct TerminalHarness {
  std::chrono::steady_clock::time_point mono{};
  std::vector<std::string> json, screen;
  Reporter reporter;

  explicit TerminalHarness(bool terminal)
      : reporter(Reporter::Options{
            .json = [this](std::string_view l) { json.emplace_back(l); },
            .human = [this](std::string_view l) { screen.emplace_back(l); },
            .progress = terminal ? Reporter::LineSink([this](std::string_view t) { screen.emplace_back(t); })
                                 : Reporter::LineSink(),
            .monotonic = [this] { return mono; },
            .wall = [] { return SystemTime{} + std::chrono::seconds(1765800000); },
            .pid = 4242,
        }) {}
  // One run of a download step: two files of 10 bytes each.
  void Download() {
    reporter.Phase("download", "2 files to download (20 bytes)");
    reporter.BeginProgress("download", 2, 20);
    mono += 300ms;
    reporter.AddBytes(10);
    reporter.FileDone();
    mono += 300ms;
    reporter.AddBytes(10);
    reporter.FileDone();
    reporter.EndProgress();
    reporter.Phase("swap", "committing game/7");
  }
};

TEST(ReporterTest, ProgressLineIsDrawnBetweenHumanLinesAndErasedBeforeThem) {
  TerminalHarness h(true);
  h.Download();
  const std::vector<std::string> expected = {
      "download: 2 files to download (20 bytes)\n",
      "\rdownload 0%  0/2 files  0/20 B  ETA --:--",
      "\rdownload 50%  0/2 files  10/20 B  33 B/s  ETA 0:00",
      // The file done at the same moment waits for the next drawing.
      "\rdownload 100%  1/2 files  20/20 B  33 B/s  ETA 0:00",
      "\r" + std::string(51, ' ') + "\r",
      "swap: committing game/7\n",
  };
  EXPECT_EQ(h.screen, expected);
}

TEST(ReporterTest, ProgressLineChangesNoStatusOutput) {
  TerminalHarness terminal(true), piped(false);
  terminal.Download();
  piped.Download();
  EXPECT_EQ(terminal.json, piped.json);
  EXPECT_EQ(terminal.reporter.Snapshot().files_done, 2);
  EXPECT_EQ(piped.screen, (std::vector<std::string>{"download: 2 files to download (20 bytes)\n",
                                                    "swap: committing game/7\n"}));
  piped.reporter.Progress(1, 1);  // no terminal: nothing to draw, nothing counted
  EXPECT_EQ(piped.screen.size(), 2u);
}

// A retry's line interrupts the progress line without ending its step: the
// line comes back with the wait as its note.
TEST(ReporterTest, RetryLineKeepsTheProgressLineGoing) {
  TerminalHarness h(true);
  h.reporter.Phase("download", "1 files to download (10 bytes)");
  h.reporter.BeginProgress("download", 1, 10);
  h.reporter.Retry("GET a.bin: 503 Service Unavailable", 1s, 2, 6);
  ASSERT_GE(h.screen.size(), 4u);
  EXPECT_EQ(h.screen[h.screen.size() - 3], "\r" + std::string(41, ' ') + "\r");
  EXPECT_EQ(h.screen[h.screen.size() - 2],
            "retrying in 1s (attempt 2 of 6): GET a.bin: 503 Service Unavailable\n");
  EXPECT_EQ(h.screen.back(), "\rdownload 0%  0/1 files  0/10 B  ETA --:--  (retrying in 1s)");
}

TEST(ReporterTest, FailureLineErasesTheProgressLine) {
  TerminalHarness h(true);
  h.reporter.Phase("verify", "hashing 3 files of game/7");
  h.reporter.BeginProgress("verify", 3, 30);
  h.reporter.Progress(1, 10);
  h.reporter.FailCode(Error("disk gone"), 1);
  ASSERT_GE(h.screen.size(), 3u);
  // Blanks over "verify 0%  0/3 files  0/30 B  ETA --:--", then the line.
  EXPECT_EQ(h.screen[h.screen.size() - 2], "\r" + std::string(39, ' ') + "\r");
  EXPECT_EQ(h.screen.back(), "error: hashing 3 files of game/7 ERROR disk gone\n");
  h.mono += 1s;  // the step ended with the line: nothing comes back
  h.reporter.Progress(1, 10);
  h.reporter.AddBytes(5);
  EXPECT_EQ(h.screen.back(), "error: hashing 3 files of game/7 ERROR disk gone\n");
}

}  // namespace
}  // namespace kvt
