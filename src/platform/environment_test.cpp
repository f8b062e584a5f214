/*
 * Pins down where an entry's name ends and which entry a lookup picks, using literal entries
 * rather than the real environment.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

namespace kvt::platform {
namespace {

TEST(EnvironmentTest, EntryNames) {
  struct Case {
    std::string_view entry;
    std::optional<std::string_view> name;
  };
  // "A==b" splits at its first "=", leaving "=b" as the value, while a lone "=" has nothing after
  // index 0 to split at.
  const Case cases[] = {
      {"PATH=/usr/bin", "PATH"},
      {"EMPTY=", "EMPTY"},
      {"A==b", "A"},
      {"=C:=C:\\games", "=C:"},  // a drive's working folder on Windows
      {"=C:", std::nullopt},
      {"=", std::nullopt},
      {"NOVALUE", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry));
    EXPECT_EQ(EnvEntryName(c.entry), c.name);
  }
}

TEST(EnvironmentTest, FindTakesTheFirstEntryOfTheName) {
  const std::vector<std::string> env = {"=KVT_X=drive", "KVT_XY=1", "KVT_X=", "KVT_X=second", "KVT_Y"};
  EXPECT_EQ(FindEnv(env, "KVT_X"), "");  // set, to nothing
  EXPECT_EQ(FindEnv(env, "KVT_XY"), "1");
  EXPECT_EQ(FindEnv(env, "=KVT_X"), "drive");
  EXPECT_EQ(FindEnv(env, "KVT_Y"), std::nullopt);
  // Names match whole: "KVT" is only a prefix of the names here, so it finds nothing.
  EXPECT_EQ(FindEnv(env, "KVT"), std::nullopt);
  EXPECT_TRUE(EnvEntryIs("KVT_X=1", "KVT_X"));
  EXPECT_FALSE(EnvEntryIs("KVT_XY=1", "KVT_X"));
}

}  // namespace
}  // namespace kvt::platform
