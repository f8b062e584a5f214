/*
 * Pins down the text of the installed-version record, its round trip through the state file, and
 * which defects make it read as nothing installed. The fixture gives each test its own temporary
 * install root, so what one test writes is not seen by another. Some tests go through the file
 * with WriteCurrent or WriteRaw and then ReadCurrent; others call CurrentJSON and ParseCurrent
 * directly on text.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "install/current.h"
#include "install/install_layout.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

class CurrentTest : public ::testing::Test {
 protected:
  // Puts text in place of the record as it stands, bypassing CurrentJSON, so that malformed
  // records can be tried. A failed ASSERT here returns from this helper only; the calling test
  // runs on.
  void WriteRaw(const std::string& text) {
    std::filesystem::create_directories(layout_.StateDir());
    ASSERT_TRUE(platform::WriteFileDurably(layout_.CurrentFile(), text, 0644).has_value());
  }
  // The order of these three matters: members are initialised as declared, and root_ is taken from
  // temp_, then layout_ from root_.
  test::TempDir temp_{"current"};
  std::string root_ = temp_.Dir().string();
  InstallLayout layout_{root_};
};

TEST_F(CurrentTest, PathsJoinUnderRoot) {
  EXPECT_EQ(layout_.StateDir(), root_ + "/launcher/state");
  EXPECT_EQ(layout_.StateFile("roots/2.kvtm"), root_ + "/launcher/state/roots/2.kvtm");
  EXPECT_EQ(layout_.Path("game/7/bin/x.exe"), root_ + "/game/7/bin/x.exe");
  // Paths are normalised as text: the doubled slash and "." drop out, and "a/.." cancels, which
  // leaves game/7/b.
  EXPECT_EQ(layout_.Path("game//7/./a/../b"), root_ + "/game/7/b");
}

TEST_F(CurrentTest, WritesIndentedLayoutAndReadsItBack) {
  Current cur{.version = 8,
              .build_id = "b<8>",
              .dir = "game/8",
              .entry = "bin/player.exe",
              .channel = {},
              .previous = PreviousVersion{.version = 7, .dir = "game/7", .build_id = "", .entry = "p.exe", .channel = {}},
              .installed_at = "2026-12-15T11:49:09Z"};
  ASSERT_TRUE(WriteCurrent(platform::LocalFileSystem(), layout_, cur).has_value());
  // The whole text is compared, so member order, the indent of two and the lack of a final newline
  // are all fixed. An empty buildId in previous is still written, unlike an empty channel.
  EXPECT_EQ(platform::ReadFile(layout_.CurrentFile()).value(),
            "{\n"
            "  \"version\": 8,\n"
            "  \"buildId\": \"b\\u003c8\\u003e\",\n"
            "  \"dir\": \"game/8\",\n"
            "  \"entry\": \"bin/player.exe\",\n"
            "  \"previous\": {\n"
            "    \"version\": 7,\n"
            "    \"dir\": \"game/7\",\n"
            "    \"buildId\": \"\",\n"
            "    \"entry\": \"p.exe\"\n"
            "  },\n"
            "  \"installedAt\": \"2026-12-15T11:49:09Z\"\n"
            "}");
  const auto back = ReadCurrent(layout_);
  ASSERT_TRUE(back.has_value());
  // Compact JSON of both records stands in for a field-by-field comparison.
  EXPECT_EQ(CurrentJSON(*back, 0), CurrentJSON(cur, 0));

  // The second write goes over an existing file, and the key must vanish entirely rather than
  // become null.
  cur.previous.reset();
  ASSERT_TRUE(WriteCurrent(platform::LocalFileSystem(), layout_, cur).has_value());
  EXPECT_EQ(platform::ReadFile(layout_.CurrentFile()).value().find("previous"), std::string::npos);
}

TEST_F(CurrentTest, ChannelIsWrittenOnlyWhenSetAndOldRecordsReadWithout) {
  Current cur{.version = 10,
              .build_id = "b10",
              .dir = "game/10",
              .entry = "p.exe",
              .channel = "beta",
              .previous = PreviousVersion{.version = 9, .dir = "game/9", .build_id = "b9", .entry = "p.exe",
                                          .channel = "stable"},
              .installed_at = "2026-12-15T11:49:09Z"};
  EXPECT_EQ(CurrentJSON(cur, 0),
            R"({"version":10,"buildId":"b10","dir":"game/10","entry":"p.exe","channel":"beta",)"
            R"("previous":{"version":9,"dir":"game/9","buildId":"b9","entry":"p.exe","channel":"stable"},)"
            R"("installedAt":"2026-12-15T11:49:09Z"})");
  const auto back = ParseCurrent(CurrentJSON(cur, 2));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->channel, "beta");
  EXPECT_EQ(back->previous->channel, "stable");

  // This record also lacks buildId and installedAt, so it shows that absent members do not stop
  // decoding.
  const auto old = ParseCurrent(R"({"version":7,"dir":"game/7","entry":"p.exe","previous":{"version":6,"dir":"game/6"}})");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->channel, "");
  EXPECT_EQ(old->previous->channel, "");
  EXPECT_EQ(CurrentJSON(*old, 0).find("channel"), std::string::npos);
  // Absent is fine, but a channel that is present must be a string.
  EXPECT_FALSE(ParseCurrent(R"({"dir":"game/7","channel":7})").has_value());
}

TEST_F(CurrentTest, DefectsReadAsNothingInstalled) {
  // Must come before the loop, whose first WriteRaw creates the file.
  EXPECT_FALSE(ReadCurrent(layout_).has_value());  // no file at all
  // Each text replaces the one before it in the same file. In the case with "Dir", the key has to
  // match dir despite its capital, since dir would otherwise stay empty and the record be refused.
  struct Case {
    const char* name;
    const char* text;
    bool installed;
  } cases[] = {
      {"valid", R"({"version":7,"dir":"game/7","entry":"p.exe"})", true},
      {"keys in other case, extra members", R"({"VERSION":7,"Dir":"game/7","extra":[1]})", true},
      {"previous null", R"({"dir":"game/7","previous":null})", true},
      {"entry empty or unsafe is not checked", R"({"dir":"game/7","entry":"../x"})", true},
      {"not json", "{", false},
      {"not an object", "[1]", false},
      {"null document", "null", false},
      {"dir missing", R"({"version":7})", false},
      {"dir empty", R"({"dir":""})", false},
      {"dir absolute", R"({"dir":"/etc"})", false},
      {"dir with dot-dot", R"({"dir":"game/../.."})", false},
      {"dir with backslash", R"({"dir":"game\\7"})", false},
      {"version of wrong type", R"({"version":"7","dir":"game/7"})", false},
      {"negative version", R"({"version":-1,"dir":"game/7"})", false},
      {"previous of wrong type", R"({"dir":"game/7","previous":"game/6"})", false},
      {"previous member of wrong type", R"({"dir":"game/7","previous":{"version":1.5}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw(c.text);
    EXPECT_EQ(ReadCurrent(layout_).has_value(), c.installed);
  }
}

}  // namespace
}  // namespace kvt
