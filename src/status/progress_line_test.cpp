#include "status/progress_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvt {
namespace {

using namespace std::chrono_literals;

TEST(ProgressLineTest, FormatsPercentCountsRateAndTimeLeft) {
  using Counts = ProgressLine::Counts;
  struct Case {
    const char* name;
    Counts counts;
    size_t width;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"gibibytes", {120, 1995, 512 << 20, int64_t{1024} << 20, 128 << 20}, 0,
       "download 50%  120/1995 files  0.5/1.0 GiB  128.0 MiB/s  ETA 0:04"},
      {"no bytes yet", {0, 3, 0, 3000, 0}, 0, "repair 0%  0/3 files  0.0/2.9 KiB  ETA --:--"},
      {"bytes", {1, 2, 10, 20, 2}, 0, "verify 50%  1/2 files  10/20 B  2 B/s  ETA 0:05"},
      {"hours left", {0, 1, 1 << 20, int64_t{4} << 30, 1 << 20}, 0,
       "download 0%  0/1 files  0.0/4.0 GiB  1.0 MiB/s  ETA 1:08:15"},
      {"no byte total: percent of files", {7, 9, 0, 0, 0}, 0, "plan 77%  7/9 files"},
      {"more done than expected", {1, 1, 30, 20, 30}, 0, "repair 100%  1/1 files  30/20 B  30 B/s  ETA 0:00"},
      {"a note", {0, 1, 5, 10, 0, "retrying in 2s"}, 0, "download 50%  0/1 files  5/10 B  ETA --:--  (retrying in 2s)"},
      // A narrow terminal: the note, then rate and time, then the file
      // counts give way; what still does not fit is cut.
      {"no room for the note", {0, 1, 5, 10, 1, "retrying in 2s"}, 48,
       "download 50%  0/1 files  5/10 B  1 B/s  ETA 0:05"},
      {"no room for the rate", {0, 1, 5, 10, 1}, 40, "download 50%  0/1 files  5/10 B"},
      {"no room for the files", {0, 1, 5, 10, 1}, 25, "download 50%  5/10 B"},
      {"cut", {0, 1, 5, 10, 1}, 12, "download 50%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = c.expected.substr(0, c.expected.find(' '));
    EXPECT_EQ(ProgressLine::Format(label, c.counts, c.width), c.expected);
  }
}

// The rate is what moved in the last few seconds, not since the start: a
// download that stalls after a fast start shows its time left growing.
// Bytes that were there before the step (a resumed download) count as done
// without making the rate look faster.
TEST(ProgressLineTest, RateFollowsTheRecentPastAndResumedBytesAreDone) {
  std::vector<std::string> writes;
  ProgressLine line([&](std::string_view t) { writes.emplace_back(t); });
  const ProgressLine::Clock::time_point t0{};
  line.Begin("download", 1, 1000, t0);
  line.AddPresent(400);
  line.MaybeDraw(t0);
  EXPECT_EQ(writes.back(), "\rdownload 40%  0/1 files  400/1000 B  ETA --:--");
  line.Add(0, 500);  // fast at first: 500 B in 1 s
  line.MaybeDraw(t0 + 1s);
  EXPECT_EQ(writes.back(), "\rdownload 90%  0/1 files  900/1000 B  500 B/s  ETA 0:00");
  for (int s = 2; s <= 10; ++s) {
    line.Add(0, 5);  // then 5 B a second
    line.MaybeDraw(t0 + std::chrono::seconds(s));
  }
  EXPECT_EQ(writes.back(), "\rdownload 94%  0/1 files  945/1000 B  5 B/s  ETA 0:11");
}

struct Screen {
  std::vector<std::string> writes;
  ProgressLine line{[this](std::string_view t) { writes.emplace_back(t); }};
};

TEST(ProgressLineTest, RedrawsInPlaceAtMostEveryInterval) {
  Screen s;
  const ProgressLine::Clock::time_point t0{};
  s.line.Begin("verify", 2, 0, t0);
  s.line.MaybeDraw(t0);
  ASSERT_EQ(s.writes.size(), 1u);
  EXPECT_EQ(s.writes[0], "\rverify 0%  0/2 files");
  s.line.Add(1, 0);
  s.line.MaybeDraw(t0 + 249ms);  // too soon
  EXPECT_EQ(s.writes.size(), 1u);
  s.line.MaybeDraw(t0 + 250ms);
  ASSERT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(s.writes[1], "\rverify 50%  1/2 files");
}

TEST(ProgressLineTest, ShorterTextCoversTheLongerOne) {
  Screen s;
  const ProgressLine::Clock::time_point t0{};
  s.line.Begin("verify", 100, 0, t0);
  s.line.Add(10, 0);
  s.line.MaybeDraw(t0);  // "verify 10%  10/100 files"
  s.line.Begin("repair", 2, 0, t0 + 1s);  // erases the old step
  s.line.MaybeDraw(t0 + 1s);
  ASSERT_EQ(s.writes.size(), 3u);
  EXPECT_EQ(s.writes[1], "\r" + std::string(24, ' ') + "\r");
  EXPECT_EQ(s.writes[2], "\rrepair 0%  0/2 files");
}

TEST(ProgressLineTest, EraseBlanksTheLineAndEndStopsDrawing) {
  Screen s;
  const ProgressLine::Clock::time_point t0{};
  s.line.Erase();  // nothing drawn: nothing to blank
  EXPECT_TRUE(s.writes.empty());
  s.line.Begin("verify", 1, 0, t0);
  s.line.MaybeDraw(t0);
  s.line.Erase();
  ASSERT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(s.writes[1], "\r" + std::string(20, ' ') + "\r");
  s.line.MaybeDraw(t0 + 1ms);  // blank now, so it comes back at once
  EXPECT_EQ(s.writes.size(), 3u);
  s.line.End();
  EXPECT_EQ(s.writes.size(), 4u);
  s.line.Add(1, 0);
  s.line.MaybeDraw(t0 + 10s);
  s.line.End();
  EXPECT_EQ(s.writes.size(), 4u);
  EXPECT_FALSE(s.line.running());
}

TEST(ProgressLineTest, StepWithNothingToCountOrNoWriterIsNeverDrawn) {
  Screen s;
  s.line.Begin("download", 0, 0, {});
  s.line.MaybeDraw({});
  EXPECT_TRUE(s.writes.empty());
  ProgressLine silent{nullptr};
  silent.Begin("download", 5, 5, {});
  silent.MaybeDraw({});
  EXPECT_FALSE(silent.running());
}

}  // namespace
}  // namespace kvt
