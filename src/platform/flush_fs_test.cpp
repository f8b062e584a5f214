#include "platform/flush_fs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"

namespace kvt::platform {
namespace {

TEST(FlushFsTest, FlushesTheFileSystemOfAFolderAndNamesAMissingOne) {
  ASSERT_TRUE(CanFlushFileSystem());
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kvt-flush-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(WriteFileDurably((dir / "f").string(), "data", 0644).has_value());
  EXPECT_TRUE(FlushFileSystem(dir.string()).has_value());
  const auto missing = FlushFileSystem((dir / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().text(), "open " + (dir / "nope").string() + ": no such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvt::platform
