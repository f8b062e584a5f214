#include "platform/cancel_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kPoll = 1ms;

// Waits until ctx is cancelled, for as long as a loaded machine may need.
bool AwaitCancel(const Context& ctx) {
  for (int i = 0; i < 10'000 && !ctx.Cancelled(); ++i) (void)Context().Sleep(1ms);
  return ctx.Cancelled();
}

TEST(CancelFileWatchTest, AFileThatAppearsCancelsAndIsRemovedAtTheEnd) {
  test::TempDir dir("cancel");
  const std::string path = dir.Path("cancel");
  Context ctx;
  {
    CancelFileWatch watch(path, ctx, kPoll);
    ASSERT_TRUE(test::WriteAll(path, ""));
    ASSERT_TRUE(AwaitCancel(ctx));
    EXPECT_TRUE(watch.fired());
    EXPECT_TRUE(FileExists(path));  // until the run ends
  }
  EXPECT_FALSE(FileExists(path));
}

TEST(CancelFileWatchTest, ALeftoverIsRemovedUnreadAndANewFileStillCancels) {
  test::TempDir dir("cancel");
  const std::string path = dir.Path("cancel");
  ASSERT_TRUE(test::WriteAll(path, "from an earlier run"));
  Context ctx;
  CancelFileWatch watch(path, ctx, kPoll);
  EXPECT_FALSE(FileExists(path));
  EXPECT_FALSE(ctx.Cancelled());
  ASSERT_TRUE(test::WriteAll(path, ""));
  EXPECT_TRUE(AwaitCancel(ctx));
}

TEST(CancelFileWatchTest, ALeftoverThatCannotBeRemovedDoesNotCancel) {
  test::TempDir dir("cancel");
  const std::string path = dir.Path("cancel");
  // A folder with something in it: RemoveFile cannot take it away.
  ASSERT_TRUE(test::WriteAll(fs::path(path) / "inside", ""));
  Context ctx;
  {
    CancelFileWatch watch(path, ctx, kPoll);
    (void)Context().Sleep(50ms);  // many looks
    EXPECT_FALSE(ctx.Cancelled());
    EXPECT_FALSE(watch.fired());
  }
}

TEST(CancelFileWatchTest, AFileTooLateToStopAnythingGoesWithTheWatch) {
  test::TempDir dir("cancel");
  const std::string path = dir.Path("cancel");
  Context ctx;
  {
    // A look a minute away: the file comes after the last one.
    CancelFileWatch watch(path, ctx, std::chrono::minutes(1));
    ASSERT_TRUE(test::WriteAll(path, ""));
  }
  EXPECT_FALSE(ctx.Cancelled());
  EXPECT_FALSE(FileExists(path));
}

TEST(CancelFileWatchTest, NoFileNoCancel) {
  test::TempDir dir("cancel");
  Context ctx;
  {
    CancelFileWatch watch(dir.Path("cancel"), ctx, kPoll);
    (void)Context().Sleep(20ms);
  }
  EXPECT_FALSE(ctx.Cancelled());
  EXPECT_FALSE(FileExists(dir.Path("cancel")));
}

}  // namespace
}  // namespace kvt::platform
