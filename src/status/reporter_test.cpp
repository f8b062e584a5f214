#include "status/reporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/write_atomic.h"
#include "testing/held_file.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;

// A reporter on fake clocks that records every line it writes.
struct Harness {
  std::chrono::steady_clock::time_point mono{};
  // Equals 2025-12-15T12:00:00Z, the base of the updatedAt values expected below.
  SystemTime wall = SystemTime{} + std::chrono::seconds(1765800000);
  std::vector<std::string> json, human;
  std::string path;
  // Declared last, so it is built after the vectors and clocks its callbacks reach through this
  // and destroyed before them. Those callbacks hold the harness's address, so a harness must not
  // be copied or moved.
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
  // Moves both clocks together: the monotonic one drives throttling and rates, the wall one only
  // the updatedAt stamp.
  void Advance(std::chrono::nanoseconds d) {
    mono += d;
    wall += std::chrono::duration_cast<SystemTime::duration>(d);
  }
};

// Each write sends one JSON line, so the size of json counts the writes.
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
  // The 10 bytes held back a millisecond earlier go out together with these 10; a throttled change
  // is delayed, not lost.
  EXPECT_NE(h.json[2].find("\"bytesDone\":20"), std::string::npos);
  EXPECT_EQ(h.human.size(), 1u);
}

TEST(ReporterTest, RecordLayoutAndOmittedMembers) {
  Harness h;
  h.Advance(1500ms);
  // A change that does nothing still produces a full record when forced. Message, version, buildId
  // and the like are missing because they are empty or zero, while counters and exitCode appear
  // even at zero.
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
  // 400 bytes in 2 s make 200 B/s, and the 600 bytes left at that rate take 3 s.
  EXPECT_DOUBLE_EQ(st.bytes_per_sec, 200);
  EXPECT_DOUBLE_EQ(st.eta_seconds, 3);
  // A reset of the byte count keeps the last rate and estimate.
  h.Advance(1s);
  // A count of zero fails the bytes_done > 0 condition in ApplyChange, so neither figure is
  // recomputed.
  h.reporter.Update([](StatusRecord& st) { st.bytes_done = 0; }, false);
  st = h.reporter.Snapshot();
  EXPECT_DOUBLE_EQ(st.bytes_per_sec, 200);
  EXPECT_DOUBLE_EQ(st.eta_seconds, 3);
}

// The error text and exit code survive a further "error" phase and are cleared by any other phase.
// FailCode leaves the message alone, so the human line still tells what was being done when the
// error came.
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

  // With no phase before it there is no message, and the human line drops the colon as well.
  Harness fresh;
  fresh.reporter.FailCode(Error("boom"), 1);
  EXPECT_EQ(fresh.human.back(), "error ERROR boom\n");
}

// The content of path once it holds text, for as long as a loaded machine
// may take to get there; what it holds then (or nothing) otherwise.
std::string AwaitFileWith(const std::string& path, std::string_view text) {
  std::string content;
  for (int i = 0; i < 6000; ++i) {
    if (auto read = platform::ReadFile(path)) {
      content = std::move(*read);
      if (content.find(text) != std::string::npos) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  return content;
}

TEST(ReporterTest, StatusFileHoldsLastWriteWithoutNewline) {
  const test::TempDir dir("reporter");
  const std::string path = dir.Path("launcher/status.json");
  Harness h(path);
  h.reporter.Phase("verify", "hashing 2 files of game/7");
  // Written by the file's own writer, soon after.
  EXPECT_EQ(AwaitFileWith(path, "\"phase\":\"verify\"") + "\n", h.json.back());
  // Current: the run's last write has nothing to do.
  ASSERT_TRUE(h.reporter.FlushStatusFile().has_value());
  EXPECT_EQ(*platform::ReadFile(path) + "\n", h.json.back());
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
  EXPECT_NE(content->find("\"updatedAt\":\"2025-12-15T12:00:01Z\""), std::string::npos) << *content;
  EXPECT_EQ(h.json.size(), 1u);  // the file caught up; the stream had it already

  // A current file is left alone.
  ASSERT_TRUE(platform::RemoveFile(path).has_value());
  ASSERT_TRUE(h.reporter.FlushStatusFile().has_value());
  EXPECT_FALSE(platform::FileExists(path));

  // So is one whose last change still waits out the throttle: until the
  // flush.
  h.reporter.FileDone();
  h.reporter.FileDone();
  EXPECT_NE(AwaitFileWith(path, "\"filesDone\":1").find("\"filesDone\":1"), std::string::npos);
  ASSERT_TRUE(h.reporter.FlushStatusFile().has_value());
  content = platform::ReadFile(path);
  ASSERT_TRUE(content.has_value());
  EXPECT_NE(content->find("\"filesDone\":2"), std::string::npos) << *content;
}

// Every write of the status file a reporter makes: by which thread, how
// long it let the rename wait for a holder, whether it succeeded.
struct WriteLog {
  struct Write {
    std::thread::id thread;
    std::chrono::milliseconds wait{};
    bool ok = false;
  };
  std::mutex mu;
  std::vector<Write> writes;
  std::string file;   // what the file holds (for the fake disk)
  bool held = false;  // the fake disk refuses writes meanwhile

  // Writes to the real file (held by a real reader, or not).
  StatusFileWriter::WriteFunc Real() {
    return [this](std::string_view path, std::string_view data, std::chrono::milliseconds wait) {
      const Status st = platform::WriteAtomic(path, data, wait);
      Note(wait, st.has_value());
      return st;
    };
  }
  // Writes to file, failing while held as a held file's rename does.
  StatusFileWriter::WriteFunc Fake() {
    return
        [this](std::string_view, std::string_view data, std::chrono::milliseconds wait) -> Status {
          std::lock_guard lock(mu);
          writes.push_back({std::this_thread::get_id(), wait, !held});
          if (held) return Fail("rename status.json: access denied");
          file = data;
          return {};
        };
  }
  void Note(std::chrono::milliseconds wait, bool ok) {
    std::lock_guard lock(mu);
    writes.push_back({std::this_thread::get_id(), wait, ok});
  }
  std::vector<Write> Writes() {
    std::lock_guard lock(mu);
    return writes;
  }
};

// Download workers and the driver changing the status while a reader holds
// the file: none of them writes the file or waits for a write; the writer
// tries once and then pauses (here for longer than the test), and once the
// reader lets go the run's last write, by the driver, shows the final
// record. The JSON lines are what they would be with the file free.
TEST(ReporterTest, AHeldStatusFileHoldsUpNoCaller) {
  WriteLog log;
  log.held = true;
  std::vector<std::string> lines;
  Reporter r(Reporter::Options{
      .path = "launcher/status.json",
      .json = [&](std::string_view l) { lines.emplace_back(l); },
      .write_file = log.Fake(),
      .first_write_pause = 1h,
  });
  std::mutex ids_mu;
  std::vector<std::thread::id> worker_ids;
  r.Phase("download", "1200 files to download (2400 bytes)");
  // The writer's first try, which fails and starts the pause.
  for (int i = 0; i < 6000 && log.Writes().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(log.Writes().size(), 1u);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      {
        std::lock_guard lock(ids_mu);
        worker_ids.push_back(std::this_thread::get_id());
      }
      for (int j = 0; j < 300; ++j) {
        r.AddBytes(2);
        r.FileDone();
      }
    });
  }
  for (int i = 0; i < 20; ++i) r.Retry("GET a.bin: 503 Service Unavailable", 1s, 2, 6);
  for (auto& t : workers) t.join();
  r.Phase("swap", "committing game/7");
  r.Phase("done", "engine v7 installed");
  const size_t held_writes = log.Writes().size();
  EXPECT_EQ(held_writes, 1u);  // the first, which failed; then the pause

  {
    std::lock_guard lock(log.mu);
    log.held = false;
  }
  r.End({.exit_code = 0});
  ASSERT_TRUE(r.FlushStatusFile().has_value());
  const auto writes = log.Writes();
  ASSERT_EQ(writes.size(), held_writes + 1);
  for (size_t i = 0; i < held_writes; ++i) {
    EXPECT_FALSE(writes[i].ok);
    EXPECT_EQ(writes[i].wait, 0ms);
    EXPECT_NE(writes[i].thread, std::this_thread::get_id());
    for (const auto& id : worker_ids) EXPECT_NE(writes[i].thread, id);
  }
  EXPECT_TRUE(writes.back().ok);
  EXPECT_EQ(writes.back().thread, std::this_thread::get_id());
  EXPECT_EQ(writes.back().wait, StatusFileWriter::kLastWriteWait);
  EXPECT_NE(log.file.find("\"phase\":\"done\""), std::string::npos) << log.file;
  EXPECT_NE(log.file.find("\"filesDone\":1200,"), std::string::npos) << log.file;
  EXPECT_NE(log.file.find("\"runEnded\":true"), std::string::npos) << log.file;
  EXPECT_NE(lines.back().find("\"runEnded\":true"), std::string::npos) << lines.back();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("\"retry\":") != std::string::npos; }),
      20);
}

// The same against the real file, held open without delete sharing by a
// reader (under wine, or on Windows); the writer keeps trying in short
// pauses meanwhile, catches up by itself once the reader lets go, and the
// run's last write shows the final record.
TEST(ReporterTest, StatusFileHeldOpenWithoutDeleteSharing) {
  const test::TempDir dir("reporter");
  const std::string path = dir.Path("launcher/status.json");
  ASSERT_TRUE(platform::WriteAtomic(path, "{}").has_value());
  test::HeldFile reader = test::HeldFile::Hold(path);
  if (!reader.held()) GTEST_SKIP() << "no reader holds up a rename on this system";
  WriteLog log;
  std::mutex lines_mu;
  std::vector<std::string> lines;
  Reporter r(Reporter::Options{
      .path = path,
      .json =
          [&](std::string_view l) {
            std::lock_guard lock(lines_mu);
            lines.emplace_back(l);
          },
      .write_file = log.Real(),
      .first_write_pause = 5ms,
      .max_write_pause = 20ms,
  });
  std::mutex ids_mu;
  std::vector<std::thread::id> worker_ids;
  r.Phase("download", "800 files to download (80000 bytes)");
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      {
        std::lock_guard lock(ids_mu);
        worker_ids.push_back(std::this_thread::get_id());
      }
      for (int j = 0; j < 200; ++j) {
        r.AddBytes(100);
        r.FileDone();
        if (j % 50 == 0) r.Retry("GET a.bin: connection reset", 1s, 2, 6);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& t : workers) t.join();
  r.Phase("swap", "committing game/7");
  EXPECT_EQ(platform::ReadFile(path).value(), "{}");  // held all along
  reader.Release();
  std::string newest;
  {
    std::lock_guard lock(lines_mu);
    newest = lines.back().substr(0, lines.back().size() - 1);
  }
  EXPECT_EQ(AwaitFileWith(path, newest), newest);

  r.End({.exit_code = 0});
  ASSERT_TRUE(r.FlushStatusFile().has_value());
  const std::string final_record = platform::ReadFile(path).value();
  EXPECT_NE(final_record.find("\"filesDone\":800,"), std::string::npos) << final_record;
  EXPECT_NE(final_record.find("\"runEnded\":true"), std::string::npos) << final_record;
  const auto writes = log.Writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_FALSE(writes.front().ok);
  for (const auto& w : writes) {
    for (const auto& id : worker_ids) EXPECT_NE(w.thread, id);
    // Only the driver's last write waits for a reader.
    if (w.wait != 0ms) {
      EXPECT_EQ(w.thread, std::this_thread::get_id());
      EXPECT_EQ(w.wait, StatusFileWriter::kLastWriteWait);
    }
  }
}

// The sink appends to lines without a lock of its own and relies on the reporter calling it under
// mu_. Four workers with 500 rounds each give 2000 files and, at 2 bytes a round, 4000 bytes; a
// smaller total would mean a lost update.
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

  // With terminal false the progress sink is empty, as when output is piped. The wall clock is
  // fixed, so two harnesses that run the same steps produce identical timestamps.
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
    // 300 ms is past both the status throttle and the redraw interval, so AddBytes writes and
    // draws, while FileDone at the same instant only counts.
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
  // 10 bytes in 0.3 s and 20 in 0.6 s both round to 33 B/s. The 51 blanks match the length of the
  // last drawn text. They appear once, since EndProgress has already ended the step when the swap
  // phase ends it again.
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
  // Counted but not drawn, because BeginProgress drew at this same instant. The screen still shows
  // the 0% text, 39 characters long, and that length is what must be blanked.
  h.reporter.Progress(1, 10);
  h.reporter.FailCode(Error("disk gone"), 1);
  ASSERT_GE(h.screen.size(), 3u);
  // Blanks over "verify 0%  0/3 files  0/30 B  ETA --:--", then the line.
  EXPECT_EQ(h.screen[h.screen.size() - 2], "\r" + std::string(39, ' ') + "\r");
  EXPECT_EQ(h.screen.back(), "error: hashing 3 files of game/7 ERROR disk gone\n");
  h.mono += 1s;  // the step ended with the line: nothing comes back
  h.reporter.Progress(1, 10);
  // A second after the last write this does send a JSON line, but an unforced write prints no
  // human line and no step is left to draw.
  h.reporter.AddBytes(5);
  EXPECT_EQ(h.screen.back(), "error: hashing 3 files of game/7 ERROR disk gone\n");
}

}  // namespace
}  // namespace kvt
