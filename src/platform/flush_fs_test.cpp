/*
 * Checks a whole-file-system flush against a real folder and a missing one, so it passes only
 * where such a flush is supported.
 */
#include "platform/flush_fs.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace kvt::platform {
namespace {

TEST(FlushFsTest, FlushesTheFileSystemOfAFolderAndNamesAMissingOne) {
  ASSERT_TRUE(CanFlushFileSystem());
  const test::TempDir dir("flush");
  ASSERT_TRUE(WriteFileDurably(dir.Path("f"), "data", 0644).has_value());
  EXPECT_TRUE(FlushFileSystem(dir.Path()).has_value());
  const auto missing = FlushFileSystem(dir.Path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound));
  // The text starts with "open", so the failure must be reported from opening the folder, not from
  // flushing it.
  EXPECT_EQ(missing.error().text(), "open " + dir.Path("nope") + ": no such file or directory");
}

}  // namespace
}  // namespace kvt::platform
