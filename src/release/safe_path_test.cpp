/*
 * Runs SafeRelPath and SafeName over tables that pair an input with its expected verdict, mostly
 * values on either side of a rule's edge.
 */
#include "release/safe_path.h"

#include <gtest/gtest.h>

#include <string>

namespace kvt {
namespace {

// A device name is reserved only as a whole stem in any letter case, so "nul.tar.gz" fails while
// "CONSOLE", "COM0" and "COM10/x" pass. Byte 0x7f passes too.
TEST(SafePathTest, SafeRelPath) {
  struct Case {
    // Holds its length, so the three-byte "a\0b" keeps its zero byte; a plain C string would end
    // at "a", which is acceptable.
    std::string path;
    bool ok;
  } cases[] = {
      {"a/b.txt", true},
      {".config/x", true},
      {"COM0", true},
      {"COM10/x", true},
      {"CONSOLE", true},
      {"a b/c d.txt", true},
      {"caf\xc3\xa9/\x7f", true},
      {std::string(1024, 'a'), true},
      {"", false},
      {"/a", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/../b", false},
      {"a/b.", false},
      {"a/b ", false},
      {"...", false},
      {"a\\b", false},
      {"c:x", false},
      {"a*", false},
      {"a?", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"con", false},
      {"CON.txt", false},
      {"x/Aux.tar.gz", false},
      {"lpt9.log", false},
      {"nul.tar.gz", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {std::string(1025, 'a'), false},
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes so the 1,024 and 1,025 byte cases don't flood a failure message.
    SCOPED_TRACE(c.path.substr(0, 40));
    EXPECT_EQ(SafeRelPath(c.path), c.ok);
  }
}

TEST(SafePathTest, SafeName) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"player-windows-amd64", true}, {"a.b_c-9", true},     {std::string(64, 'x'), true},
      {"Player", false},              {"", false},           {".hidden", false},
      {std::string(65, 'x'), false},  {"a b", false},        {"caf\xc3\xa9", false},
      {"a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeName(c.name), c.ok);
  }
}

}  // namespace
}  // namespace kvt
