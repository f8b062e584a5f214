/*
 * Runs lists of paths through UninstallablePaths, using the overload that folds them itself, and
 * looks for a telling part of the message or for no message at all. Order within a list matters,
 * since a clash is reported at the later path: after "a", the path "a/b" lacks its folder, while
 * after "a/b" it is "a" that lies in the way.
 */
#include "release/installable_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvt {
namespace {

TEST(InstallablePathsTest, ClashesAndLongNames) {
  // Exactly at the limit, so one more byte must be refused.
  const std::string longest(kMaxNameBytes, 'n');
  struct Case {
    std::vector<std::string> paths;
    std::string problem;  // a part of the message, or "" when installable
  } cases[] = {
      {{"a", "b/c", "b/d", "bin/player.exe"}, ""},
      {{"a.txt", "a/b"}, ""},
      {{"a", "a/b"}, "file \"a/b\" needs a folder where file \"a\" lies"},
      {{"a/b", "a"}, "file \"a\" lies where file \"a/b\" needs a folder"},
      {{"A", "a/b"}, "needs a folder where file \"A\" lies"},
      {{"bin/player", "BIN/Player/x"}, "needs a folder where file \"bin/player\" lies"},
      {{"x/" + longest}, ""},
      {{"x/" + longest + "n"}, "has a name of 256 bytes"},
      {{std::string(256, 'd') + "/f"}, "folder name longer than 255 bytes"},
      {{std::string(255, 'd') + "/f"}, ""},
      // Names SafeRelPath lets through that Windows still opens as devices.
      {{"bin/aux .txt"},
       "file \"bin/aux .txt\" has a file name that Windows takes for the device AUX"},
      {{"CONIN$"}, "takes for the device CONIN$"},
      {{"logs/conout$.txt"}, "takes for the device CONOUT$"},
      {{"COM\xc2\xb9"}, "takes for the device COM\xc2\xb9"},
      {{"x/Lpt\xc2\xb3.log"}, "takes for the device LPT\xc2\xb3"},
      {{"a", "nul .d/b"},
       "file \"nul .d/b\" has a folder name that Windows takes for the device NUL"},
      {{"COM0", "CONSOLE/x", "aux.d"}, "takes for the device AUX"},
      {{"COM0", "CONSOLE/x", "com10", "lpt\xc2\xb4"}, ""},
  };
  for (const Case& c : cases) {
    // The first path serves as the label, so no case may have an empty list.
    SCOPED_TRACE(c.paths.front());
    const auto problem = UninstallablePaths(c.paths);
    if (c.problem.empty()) {
      // The streamed text is evaluated only when the check fails, so problem is not dereferenced
      // while empty.
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
    }
  }
}

}  // namespace
}  // namespace kvt
