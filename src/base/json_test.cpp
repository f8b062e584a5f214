#include <gtest/gtest.h>

#include <limits>

#include "base/json_read.h"
#include "base/json_writer.h"

namespace kvt {
namespace {

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"html characters", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"controls", std::string("\b\f\n\r\t\x01\x1f\x7f", 8), "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"backslash", "a\\b", R"("a\\b")"},
      {"separators", "\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"valid multibyte kept", "\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"invalid byte", "a\xffz", R"("a\ufffdz")"},
      {"truncated sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// The rows sit on both sides of the limits for plain form: 1e-6 is written out while 9.99e-7 keeps
// its exponent, and 1e21 is the first power of ten to switch. For 1e20 the single digit 1 is
// padded with 20 zeros.
TEST(JsonWriterTest, ShortestFloats) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.25e300, "-1.25e+300"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendJsonDouble(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriterTest, CompactAndIndented) {
  // One series of calls serves both writers, so the two results may differ only in white space.
  // The empty object must stay {} even when indented, while the filled ones put each member on its
  // own line.
  const auto write = [](JsonWriter& w) {
    w.BeginObject()
        .Member("version", uint32_t{7})
        .Member("dir", "game/7")
        .Key("previous")
        .BeginObject()
        .Member("version", uint32_t{6})
        .EndObject()
        .Key("empty")
        .BeginObject()
        .EndObject()
        .Key("list")
        .BeginArray()
        .Int(-1)
        .Bool(true)
        .Null()
        .EndArray()
        .EndObject();
  };
  JsonWriter compact;
  write(compact);
  EXPECT_EQ(compact.str(),
            R"({"version":7,"dir":"game/7","previous":{"version":6},"empty":{},"list":[-1,true,null]})");
  JsonWriter indented(2);
  write(indented);
  EXPECT_EQ(indented.str(), R"({
  "version": 7,
  "dir": "game/7",
  "previous": {
    "version": 6
  },
  "empty": {},
  "list": [
    -1,
    true,
    null
  ]
})");
}

// Every member whose key folds to the name competes, and the last one wins: "Anchor" beats the
// exact "anchor" before it. The long s in the last store key folds to a plain s.
TEST(JsonReadTest, KeyMatchingExactThenCaseInsensitive) {
  auto doc = ParseJson(R"({"STORE":"a","anchor":"b","Anchor":"c","authurl":"d","ſtore":"e","x":1})");
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  std::string store, anchor, auth, missing = "kept";
  EXPECT_TRUE(ReadField(*doc, "store", store).has_value());
  EXPECT_TRUE(ReadField(*doc, "anchor", anchor).has_value());
  EXPECT_TRUE(ReadField(*doc, "authUrl", auth).has_value());
  EXPECT_TRUE(ReadField(*doc, "authAccount", missing).has_value());
  EXPECT_EQ(store, "e");  // the last member whose key folds to the name
  EXPECT_EQ(anchor, "c");
  EXPECT_EQ(auth, "d");
  EXPECT_EQ(missing, "kept");
}

TEST(JsonReadTest, FieldTypesAndRanges) {
  auto doc = ParseJson(
      R"({"s":1,"n":null,"u":4294967295,"big":4294967296,"neg":-1,"f":1.5,"e":1e2,"b":"true","i":-5})");
  ASSERT_TRUE(doc.has_value());
  std::string s = "old";
  EXPECT_FALSE(ReadField(*doc, "s", s).has_value());
  EXPECT_EQ(s, "old");
  EXPECT_TRUE(ReadField(*doc, "n", s).has_value());
  EXPECT_EQ(s, "old");
  uint32_t u = 0;
  EXPECT_TRUE(ReadField(*doc, "u", u).has_value());
  EXPECT_EQ(u, 4294967295u);
  for (const char* bad : {"big", "neg", "f", "e", "b"}) {
    SCOPED_TRACE(bad);
    uint32_t v = 9;
    EXPECT_FALSE(ReadField(*doc, bad, v).has_value());
    EXPECT_EQ(v, 9u);
  }
  bool b = false;
  EXPECT_FALSE(ReadField(*doc, "b", b).has_value());
  int64_t i = 0;
  EXPECT_TRUE(ReadField(*doc, "i", i).has_value());
  EXPECT_EQ(i, -5);
  std::vector<std::string> texts = {"old"};
  auto arrays = ParseJson(R"({"t":["a","b"],"mixed":["a",1],"one":"a","empty":[]})");
  ASSERT_TRUE(arrays.has_value());
  for (const char* bad : {"mixed", "one"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ReadField(*arrays, bad, texts).has_value());
    EXPECT_EQ(texts, std::vector<std::string>{"old"});
  }
  EXPECT_TRUE(ReadField(*arrays, "T", texts).has_value());
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ReadField(*arrays, "empty", texts).has_value());
  EXPECT_TRUE(texts.empty());
  EXPECT_FALSE(ParseJson("{} x").has_value());
  EXPECT_FALSE(ParseJson("{\"a\":").has_value());
}

}  // namespace
}  // namespace kvt
