#include "platform/write_atomic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fs.h"

namespace kvt::platform {
namespace {

TEST(WriteAtomicTest, CreatesFolderAndReplacesFile) {
  const auto dir = std::filesystem::temp_directory_path() / "kvt-write-atomic";
  std::filesystem::remove_all(dir);
  const std::string path = (dir / "deep/state/current.json").string();
  ASSERT_TRUE(WriteAtomic(path, "one").has_value());
  ASSERT_TRUE(WriteAtomic(path, "two").has_value());
  EXPECT_EQ(ReadFile(path).value(), "two");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  std::filesystem::remove_all(dir);
}

TEST(WriteAtomicTest, FailureKeepsOldContent) {
  const auto dir = std::filesystem::temp_directory_path() / "kvt-write-atomic-fail";
  std::filesystem::remove_all(dir);
  const std::string path = (dir / "f").string();
  ASSERT_TRUE(WriteAtomic(path, "old").has_value());
  // A folder where the temporary file must go makes the write fail.
  std::filesystem::create_directories(path + ".tmp/x");
  const auto st = WriteAtomic(path, "new");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find(path + ".tmp"), std::string::npos);
  EXPECT_EQ(ReadFile(path).value(), "old");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvt::platform
