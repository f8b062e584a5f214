#include "platform/run_program.h"

#include <gtest/gtest.h>

namespace kvt::platform {
namespace {

TEST(RunProgramTest, GivesInputAndKeepsBothOutputsAndTheExitCode) {
  const auto run =
      RunProgram("sh", {"-c", "read line; echo \"out $line\"; echo err >&2; exit 3"}, "secret\n");
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->output, "out secret\nerr\n");
}

TEST(RunProgramTest, RunsWithoutTerminalAndInput) {
  // A prompt on the terminal fails instead of waiting for someone; no input
  // is an input that ends at once.
  const auto run =
      RunProgram("sh", {"-c", "if (: < /dev/tty) 2>/dev/null; then echo tty; fi; cat"});
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->output, "");
}

TEST(RunProgramTest, KeepsTheStartOfLongOutputAndStillWaits) {
  const auto run = RunProgram("sh", {"-c", "head -c 200000 /dev/zero; exit 7"});
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->exit_code, 7);
  EXPECT_EQ(run->output.size(), kMaxProgramOutput);
}

TEST(RunProgramTest, MissingProgramIsNotFound) {
  const auto run = RunProgram("kvt-no-such-program", {});
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(Is(run.error(), ErrorKind::kNotFound)) << run.error().text();
  EXPECT_NE(run.error().text().find("kvt-no-such-program"), std::string::npos);
}

TEST(RunProgramTest, RefusesInputLargerThanAPipeHolds) {
  const auto run = RunProgram("cat", {}, std::string(kMaxProgramInput + 1, 'x'));
  ASSERT_FALSE(run.has_value());
}

}  // namespace
}  // namespace kvt::platform
