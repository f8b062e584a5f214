/*
 * Checks Format through Sprintf, and Quote on its own, against exact expected strings.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace kvt {
namespace {

// 12.345 is cut to one decimal and %% adds the sign, giving 12.3%. With one value for two
// placeholders, the second prints its own verb in the MISSING mark.
TEST(FormatTest, Placeholders) {
  EXPECT_EQ(Sprintf("metadata size %d", 16777217), "metadata size 16777217");
  EXPECT_EQ(Sprintf("%s: %w", "game/a.txt", Error("short body")), "game/a.txt: short body");
  EXPECT_EQ(Sprintf("engine release v%d has no component %q", 7u, "x\ty"),
            "engine release v7 has no component \"x\\ty\"");
  EXPECT_EQ(Sprintf("%.1f%%", 12.345), "12.3%");
  EXPECT_EQ(Sprintf("%d of %d", 1), "1 of %!d(MISSING)");
  EXPECT_EQ(Sprintf("%x", std::string("\x01\xab")), "01ab");
}

// Inputs holding a zero byte need an explicit length, or the string would end there. The three
// surrogate bytes are escaped one by one, since none starts a valid character.
TEST(FormatTest, QuoteEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"controls", std::string("\n\r\t\a\x01\x7f", 6), "\"\\n\\r\\t\\a\\x01\\x7f\""},
      {"zero byte", std::string("a\0b", 3), "\"a\\x00b\""},
      {"printable unicode", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"line separator", "\xe2\x80\xa8", "\"\\u2028\""},
      {"invalid utf-8", "\xff\xc3", "\"\\xff\\xc3\""},
      {"surrogate bytes", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace kvt
