/*
 * Checks the Windows path functions on literal paths, except that AbsPath, whose result depends on
 * the working folder, is checked only for being absolute and for its ending.
 */
#include <gtest/gtest.h>

#include "platform/path.h"

namespace kvt::platform {
namespace {

// "c:a\..\.." has no root, so the second ".." stays and gives "c:.."; the rooted "C:\a\..\..\b"
// drops it and gives "C:\b".
TEST(PathWindowsTest, CleanKeepsTheVolume) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/a//b/./c/", "C:\\a\\b\\c"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"c:a\\..\\..", "c:.."},
      {"a/../..", ".."},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"\\\\srv\\share\\..\\x", "\\\\srv\\share\\x"},
      {"//srv/share/a/./b", "\\\\srv\\share\\a\\b"},
      {"/x/launcher/state/../state", "\\x\\launcher\\state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(PathWindowsTest, JoinDirAndAbs) {
  EXPECT_EQ(JoinPath({"C:\\root", "", "launcher/state", "current.json"}),
            "C:\\root\\launcher\\state\\current.json");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(FromSlash("game/7/player.exe"), "game\\7\\player.exe");
  EXPECT_EQ(DirName("C:\\a\\b\\c.json"), "C:\\a\\b");
  EXPECT_EQ(DirName("C:\\c.json"), "C:\\");
  EXPECT_EQ(DirName("c.json"), ".");
  // The share root keeps its trailing backslash, as "C:\" does above.
  EXPECT_EQ(DirName("\\\\srv\\share\\x"), "\\\\srv\\share\\");
  EXPECT_TRUE(IsAbsPath("C:\\x"));
  EXPECT_TRUE(IsAbsPath("\\\\srv\\share\\x"));
  // Without both a drive and a separator, the path still depends on a current folder or drive.
  EXPECT_FALSE(IsAbsPath("C:x"));
  EXPECT_FALSE(IsAbsPath("\\x"));
  EXPECT_FALSE(IsAbsPath("x"));
  const auto abs = AbsPath("x/../y");
  ASSERT_TRUE(abs.has_value());
  EXPECT_TRUE(IsAbsPath(*abs)) << *abs;
  EXPECT_TRUE(abs->ends_with("\\y")) << *abs;
}

TEST(PathWindowsTest, NonAsciiSurvivesTheSeam) {
  // The eight escaped UTF-8 bytes become three UTF-16 units.
  const std::string name = "C:\\Spiele\\Kelvanto-\xC3\xBC-\xE6\x97\xA5\xE6\x9C\xAC";
  const std::filesystem::path p = ToFsPath(name);
  EXPECT_EQ(p.native(), L"C:\\Spiele\\Kelvanto-\u00fc-\u65e5\u672c");
  EXPECT_EQ(FromFsPath(p), name);
}

}  // namespace
}  // namespace kvt::platform
