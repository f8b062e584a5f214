/*
 * Runs the file services against real files in a temporary folder. One test follows a file through
 * write, rename and read; the other holds the batch size lookup to the answers of the single-file
 * one.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include "platform/path.h"
#include "testing/temp_dir.h"

namespace kvt::platform {
namespace {

class FsTest : public ::testing::Test {
 protected:
  std::string Path(const char* rel) { return dir_.Path(rel); }
  // A new fixture object is built for each test, so each has its own TempDir.
  test::TempDir dir_{"fs"};
};

TEST_F(FsTest, WriteReadRenameAndNotFound) {
  ASSERT_TRUE(MakeDirs(Path("a/b")).has_value());
  // The repeat checks that folders already there count as success.
  ASSERT_TRUE(MakeDirs(Path("a/b")).has_value());
  ASSERT_TRUE(WriteFileDurably(Path("a/b/f.tmp"), "hello", 0644).has_value());
  ASSERT_TRUE(RenameReplace(Path("a/b/f.tmp"), Path("a/b/f")).has_value());
  EXPECT_EQ(ReadFile(Path("a/b/f")).value(), "hello");
  EXPECT_FALSE(FileExists(Path("a/b/f.tmp")));
  const auto missing = ReadFile(Path("nope"));
  // Stops the test here on an unexpected success, since error() may only be read from a failed
  // result.
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().text(), "open " + Path("nope") + ": no such file or directory");
  // A file where a folder should be.
  EXPECT_FALSE(MakeDirs(Path("a/b/f/c")).has_value());
}

TEST_F(FsTest, FileSizesOfManyFilesAgreeWithFileSize) {
  ASSERT_TRUE(MakeDirs(Path("v/a/b")).has_value());
  ASSERT_TRUE(MakeDirs(Path("v/c")).has_value());
  for (const char* rel : {"v/top", "v/a/one", "v/a/b/two", "v/a/three", "v/c/four"}) {
    // Each file holds its own relative path, "v/" included, so its size is that path's length:
    // "v/a/one" gives 7.
    ASSERT_TRUE(WriteFileDurably(Path(rel), rel, 0644).has_value());
  }
  // Runs of one folder, a folder met again later, missing files and
  // folders, and a file standing where a folder is expected.
  const std::vector<std::string_view> rels = {"top",       "a/one",     "a/b/two", "a/missing",
                                              "a/three",   "c/four",    "a/one",   "x/y/none",
                                              "top/under", "a/b/two"};
  const std::vector<int64_t> want = {5, 7, 9, -1, 9, 8, 7, -1, -1, 9};
  EXPECT_EQ(FileSizes(Path("v"), rels), want);
  for (size_t i = 0; i < rels.size(); ++i) {
    const auto one = FileSize(JoinPath({Path("v"), FromSlash(rels[i])}));
    // A failed single lookup is mapped to -1 to match how the batch call marks it.
    EXPECT_EQ(one ? *one : -1, want[i]) << rels[i];
  }
  EXPECT_EQ(FileSizes(Path("no-such-folder"), rels), std::vector<int64_t>(rels.size(), -1));
  EXPECT_TRUE(FileSizes(Path("v"), {}).empty());
}

}  // namespace
}  // namespace kvt::platform
