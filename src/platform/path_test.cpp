/*
 * Checks the lexical path functions against fixed texts, and AbsPath against whatever folder the
 * tests run in. The expected texts are written with '/' as the separator.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace kvt::platform {
namespace {

TEST(PathTest, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},         {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"},
      {"a/../..", ".."},  {"../a/./b", "../a/b"}, {"/x/launcher/state/../state", "/x/launcher/state"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, as the cases share one check.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
  EXPECT_EQ(JoinPath({"/root", "", "launcher/state", "current.json"}), "/root/launcher/state/current.json");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(DirName("/a/b/c.json"), "/a/b");
  EXPECT_EQ(DirName("c.json"), ".");
}

TEST(PathTest, AbsPathResolvesAgainstWorkingFolder) {
  const auto abs = AbsPath("x/../y");
  // Stops here on an error, before the result is dereferenced below.
  ASSERT_TRUE(abs.has_value());
  EXPECT_TRUE(IsAbsPath(*abs));
  EXPECT_TRUE(abs->ends_with("/y"));
}

}  // namespace
}  // namespace kvt::platform
