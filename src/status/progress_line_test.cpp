#include "status/progress_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvt {
namespace {

using namespace std::chrono_literals;

TEST(ProgressLineTest, FormatsCountsRateAndTimeLeft) {
  struct Case {
    const char* name;
    int64_t files_done, files_total, bytes_done, bytes_total;
    double seconds;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"gibibytes", 120, 1995, 512 << 20, int64_t{1024} << 20, 4.0,
       "download 120/1995 files  0.5/1.0 GiB  128.0 MiB/s  ETA 0:04"},
      {"no bytes yet", 0, 3, 0, 3000, 1.0, "repair 0/3 files  0.0/2.9 KiB  ETA --:--"},
      {"bytes", 1, 2, 10, 20, 5.0, "verify 1/2 files  10/20 B  2 B/s  ETA 0:05"},
      {"hours left", 0, 1, 1 << 20, int64_t{4} << 30, 1.0,
       "download 0/1 files  0.0/4.0 GiB  1.0 MiB/s  ETA 1:08:15"},
      {"no byte total", 7, 9, 0, 0, 1.0, "verify 7/9 files"},
      {"more done than expected", 1, 1, 30, 20, 1.0, "repair 1/1 files  30/20 B  30 B/s  ETA 0:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = c.expected.substr(0, c.expected.find(' '));
    EXPECT_EQ(ProgressLine::Format(label, c.files_done, c.files_total, c.bytes_done, c.bytes_total,
                                   c.seconds),
              c.expected);
  }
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
  EXPECT_EQ(s.writes[0], "\rverify 0/2 files");
  s.line.Add(1, 0);
  s.line.MaybeDraw(t0 + 249ms);  // too soon
  EXPECT_EQ(s.writes.size(), 1u);
  s.line.MaybeDraw(t0 + 250ms);
  ASSERT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(s.writes[1], "\rverify 1/2 files");
}

TEST(ProgressLineTest, ShorterTextCoversTheLongerOne) {
  Screen s;
  const ProgressLine::Clock::time_point t0{};
  s.line.Begin("verify", 100, 0, t0);
  s.line.Add(10, 0);
  s.line.MaybeDraw(t0);  // "verify 10/100 files"
  s.line.Begin("repair", 2, 0, t0 + 1s);  // erases the old step
  s.line.MaybeDraw(t0 + 1s);
  ASSERT_EQ(s.writes.size(), 3u);
  EXPECT_EQ(s.writes[1], "\r" + std::string(19, ' ') + "\r");
  EXPECT_EQ(s.writes[2], "\rrepair 0/2 files");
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
  EXPECT_EQ(s.writes[1], "\r" + std::string(16, ' ') + "\r");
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
