#include "platform/fs.h"

#include <gtest/gtest.h>

#include "platform/path.h"
#include "testing/temp_dir.h"

namespace kvt::platform {
namespace {

class FsTest : public ::testing::Test {
 protected:
  std::string Path(const char* rel) { return dir_.Path(rel); }
  test::TempDir dir_{"fs"};
};

TEST_F(FsTest, WriteReadRenameAndNotFound) {
  ASSERT_TRUE(MakeDirs(Path("a/b")).has_value());
  ASSERT_TRUE(MakeDirs(Path("a/b")).has_value());
  ASSERT_TRUE(WriteFileDurably(Path("a/b/f.tmp"), "hello", 0644).has_value());
  ASSERT_TRUE(RenameReplace(Path("a/b/f.tmp"), Path("a/b/f")).has_value());
  EXPECT_EQ(ReadFile(Path("a/b/f")).value(), "hello");
  EXPECT_FALSE(FileExists(Path("a/b/f.tmp")));
  const auto missing = ReadFile(Path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().text(), "open " + Path("nope") + ": no such file or directory");
  // A file where a folder should be.
  EXPECT_FALSE(MakeDirs(Path("a/b/f/c")).has_value());
}

}  // namespace
}  // namespace kvt::platform
