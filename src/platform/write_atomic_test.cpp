#include "platform/write_atomic.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

TEST(WriteAtomicTest, CreatesFolderAndReplacesFile) {
  const test::TempDir dir("write-atomic");
  const std::string path = dir.Path("deep/state/current.json");
  ASSERT_TRUE(platform::WriteAtomic(path, "one").has_value());
  ASSERT_TRUE(platform::WriteAtomic(path, "two").has_value());
  EXPECT_EQ(platform::ReadFile(path).value(), "two");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(WriteAtomicTest, FailureKeepsOldContent) {
  const test::TempDir dir("write-atomic");
  const std::string path = dir.Path("f");
  ASSERT_TRUE(platform::WriteAtomic(path, "old").has_value());
  // A folder where the temporary file must go makes the write fail.
  std::filesystem::create_directories(path + ".tmp/x");
  const auto st = platform::WriteAtomic(path, "new");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find(path + ".tmp"), std::string::npos);
  EXPECT_EQ(platform::ReadFile(path).value(), "old");
}

}  // namespace
}  // namespace kvt
