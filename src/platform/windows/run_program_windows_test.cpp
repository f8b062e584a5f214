#include <gtest/gtest.h>

#include "platform/run_program.h"

namespace kvt::platform {
namespace {

TEST(RunProgramWindowsTest, FindsTheProgramAndKeepsBothOutputsAndTheExitCode) {
  // cmd is found the way a command is, in the system folder, ".exe" added.
  const auto run = RunProgram(
      "cmd", {"/d", "/c", "set /p line=& echo out %line%& echo err 1>&2& exit 3"}, "secret\r\n");
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_NE(run->output.find("out secret"), std::string::npos) << run->output;
  EXPECT_NE(run->output.find("err"), std::string::npos) << run->output;
}

TEST(RunProgramWindowsTest, MissingProgramIsNotFound) {
  const auto run = RunProgram("kvt-no-such-program", {});
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(Is(run.error(), ErrorKind::kNotFound)) << run.error().text();
}

}  // namespace
}  // namespace kvt::platform
