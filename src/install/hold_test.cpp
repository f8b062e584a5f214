/*
 * Checks the hold record and the pruning of kept engines. The hold tests take the JSON text and
 * its parser alone first, then write, read and remove the record in a temporary install folder.
 * The last test keeps three engines, names two of them in a Current record and checks what
 * PruneKeptEngines leaves.
 */
#include "install/hold.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "install/kept_engine.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;

TEST(HoldTest, RoundTripAndDefects) {
  const Hold hold{"beta", 12, "b12"};
  EXPECT_EQ(HoldJSON(hold), R"({"channel":"beta","version":12,"buildId":"b12"})");
  const auto back = ParseHold(HoldJSON(hold));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->channel, "beta");
  EXPECT_EQ(back->version, 12u);
  EXPECT_EQ(back->build_id, "b12");
  // A version above 0 is the one required member; channel may be absent or empty but must be a
  // string, and unknown members are ignored.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"version":3})", true},
      {R"({"channel":"","version":3,"extra":1})", true},
      {R"({"channel":"beta"})", false},
      {R"({"version":0})", false},
      {R"({"version":"3"})", false},
      {R"({"channel":7,"version":3})", false},
      {"[1]", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHold(c.text).has_value(), c.ok);
  }
}

TEST(HoldTest, WrittenReadAndRemoved) {
  test::TempDir temp{"hold"};
  const InstallLayout layout(temp.Dir().string());
  // This variable hides the namespace alias fs, yet fs::exists below still compiles: a name before
  // :: is looked up among namespaces and types, not variables.
  platform::FileSystem& fs = platform::LocalFileSystem();
  EXPECT_FALSE(ReadHold(fs, layout).has_value());
  EXPECT_TRUE(RemoveHold(fs, layout).has_value());
  ASSERT_TRUE(WriteHold(fs, layout, {"", 4, "b4"}).has_value());
  EXPECT_EQ(ReadHold(fs, layout)->version, 4u);
  EXPECT_TRUE(fs::exists(temp.Dir() / "launcher/state/hold.json"));
  ASSERT_TRUE(RemoveHold(fs, layout).has_value());
  EXPECT_FALSE(ReadHold(fs, layout).has_value());
}

TEST(KeptEngineTest, PruneKeepsOnlyCurrentAndPrevious) {
  test::TempDir temp{"kept"};
  const InstallLayout layout(temp.Dir().string());
  platform::FileSystem& fs = platform::LocalFileSystem();
  // The last part of the folder name, 7, becomes the file's name.
  EXPECT_EQ(fs::path(layout.KeptEngineFile("game/7")).lexically_normal(),
            (temp.Dir() / "launcher/state/versions/7.kvtm").lexically_normal());
  for (const char* dir : {"game/5", "game/6", "game/7"}) ASSERT_TRUE(KeepEngine(fs, layout, dir, "x").has_value());
  ASSERT_TRUE(test::WriteAll(temp.Dir() / "launcher/state/versions/stray.tmp", "y"));
  Current record;
  record.version = 7;
  record.dir = "game/7";
  // The previous version is 5, not 6, so the test shows that pruning follows the record and not
  // the nearest version number.
  record.previous = PreviousVersion{.version = 5, .dir = "game/5", .build_id = {}, .entry = {}, .channel = {}};
  PruneKeptEngines(fs, layout, record);
  EXPECT_TRUE(HasKeptEngine(fs, layout, "game/7"));
  EXPECT_TRUE(HasKeptEngine(fs, layout, "game/5"));
  EXPECT_FALSE(HasKeptEngine(fs, layout, "game/6"));
  EXPECT_FALSE(fs::exists(temp.Dir() / "launcher/state/versions/stray.tmp"));
  // Not an engine-targets file: nothing to work from.
  EXPECT_FALSE(LoadKeptEngine(fs, layout, "game/7").has_value());
}

}  // namespace
}  // namespace kvt
