/*
 * Runs FlushFiles against real files in a temporary folder. The first test expects success for
 * existing files and folders and for empty lists; the second expects an error whose text names the
 * path that could not be opened. Files are first written with WriteFileDurably, which must succeed
 * before the flush is tried.
 */
#include "platform/flush_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace kvt::platform {
namespace {

TEST(FlushFilesTest, FlushesFilesWithoutWritePermissionAndFolders) {
  const test::TempDir dir("flush");
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) {
    files.push_back(dir.Path("a/f" + std::to_string(i)));
    // Repeated for each of the 20 files, which is harmless because an existing folder counts as
    // success.
    ASSERT_TRUE(MakeDirs(dir.Path("a")).has_value());
    ASSERT_TRUE(WriteFileDurably(files.back(), std::string(5000, 'x'), 0644).has_value());
    StartFlush(files.back());
  }
  // A file no one may write is still flushed: only reading it is needed.
  ASSERT_EQ(::chmod(files.front().c_str(), 0444), 0);
  // The folder a holds the entries of the new files, and its parent holds the entry of a itself.
  const std::vector<std::string> folders = {dir.Path("a"), dir.Path()};
  EXPECT_TRUE(FlushFiles(files, folders).has_value());
  EXPECT_TRUE(FlushFiles({}, {}).has_value());
  EXPECT_TRUE(FlushFiles({}, folders).has_value());
}

TEST(FlushFilesTest, AMissingFileOrFolderFailsNamingIt) {
  const test::TempDir dir("flush");
  ASSERT_TRUE(WriteFileDurably(dir.Path("f"), "data", 0644).has_value());
  StartFlush(dir.Path("nope"));  // a hint: nothing to report

  // The good file comes first, so the call must get past f and report nope.
  const std::vector<std::string> files = {dir.Path("f"), dir.Path("nope")};
  const auto missing_file = FlushFiles(files, {});
  ASSERT_FALSE(missing_file.has_value());
  EXPECT_TRUE(Is(missing_file.error(), ErrorKind::kNotFound));
  EXPECT_EQ(missing_file.error().text(),
            "open " + dir.Path("nope") + ": no such file or directory");

  const std::vector<std::string> folders = {dir.Path("gone")};
  const auto missing_folder = FlushFiles({}, folders);
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_EQ(missing_folder.error().text(),
            "open " + dir.Path("gone") + ": no such file or directory");

  // A file is no folder.
  const std::vector<std::string> not_folder = {dir.Path("f")};
  // The path exists, so the reason differs from that of a missing folder.
  const auto file_as_folder = FlushFiles({}, not_folder);
  ASSERT_FALSE(file_as_folder.has_value());
  EXPECT_EQ(file_as_folder.error().text(), "open " + dir.Path("f") + ": not a directory");
}

}  // namespace
}  // namespace kvt::platform
