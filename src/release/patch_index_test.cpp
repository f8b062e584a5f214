/*
 * Checks that an index survives being written and parsed, that each kind of bad input gives its
 * exact message, and that the paths have the expected form. The refusal cases are JSON texts put
 * together by hand, because PatchIndex could not hold most of them.
 */
#include "release/patch_index.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "testing/metadata_fixtures.h"

namespace kvt {
namespace {

using test::Fill32;
using test::Must;

TEST(PatchIndexTest, TextRoundTripsAndFindsByPair) {
  PatchIndex index;
  index.engine_version = 12;
  // Both patches make the same file, so Find has to tell them apart by the file they start from.
  index.patches[{Fill32(0x01), Fill32(0x02)}] = {1234, Fill32(0xaa)};
  index.patches[{Fill32(0x03), Fill32(0x02)}] = {99, Fill32(0xbb)};
  const PatchIndex back = Must(ParsePatchIndex(index.Text()));
  EXPECT_EQ(back.engine_version, 12u);
  EXPECT_EQ(back.patches, index.patches);
  // ASSERT ends the test on nullptr, since the next line dereferences the result.
  ASSERT_NE(back.Find(Fill32(0x03), Fill32(0x02)), nullptr);
  EXPECT_EQ(back.Find(Fill32(0x03), Fill32(0x02))->size, 99u);
  // The pair has a direction.
  EXPECT_EQ(back.Find(Fill32(0x02), Fill32(0x03)), nullptr);

  EXPECT_TRUE(Must(ParsePatchIndex(PatchIndex{}.Text())).patches.empty());
}

TEST(PatchIndexTest, RefusesWhatIsNotAnIndex) {
  const std::string a = Hex(Fill32(0x01)), b = Hex(Fill32(0x02));
  // Builds an index with one patch; size goes in without quotes, so a case can pass 0 or -7 as a
  // JSON number.
  const auto entry = [&](std::string from, std::string to, std::string size, std::string sha) {
    return "{\"engineVersion\": 3, \"patches\": [{\"from\": \"" + from + "\", \"to\": \"" + to +
           "\", \"size\": " + size + ", \"sha256\": \"" + sha + "\"}]}";
  };
  // The cases without engineVersion still reach the errors about patches, so a missing version is
  // not refused. The last case repeats a pair with another size and hash: the pair alone decides.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[]", "patch index: not a JSON object"},
      {"{\"patches\": {}}", "patch index: patches: not a list"},
      {"{\"patches\": [1]}", "patch index: entry 0: not an object"},
      {entry(a.substr(1), b, "5", a), "patch index: entry 0: from: not 64 hex digits"},
      {entry(a, b + "0", "5", a), "patch index: entry 0: to: not 64 hex digits"},
      {entry(a, b, "5", "xyz"), "patch index: entry 0: sha256: not 64 hex digits"},
      {entry(a, b, "0", a), "patch index: entry 0: size: not a positive integer"},
      {entry(a, b, "-7", a), "patch index: entry 0: size: not a positive integer"},
      {"{\"patches\": [{\"from\": \"" + a + "\", \"to\": \"" + b + "\", \"size\": 5, \"sha256\": \"" + a +
           "\"}, {\"from\": \"" + a + "\", \"to\": \"" + b + "\", \"size\": 6, \"sha256\": \"" + b + "\"}]}",
       "patch index: entry 1: the same pair of files is listed twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = ParsePatchIndex(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Cut off in the middle of the list; just the failure is checked, not the wording.
  EXPECT_FALSE(ParsePatchIndex("{\"patches\": [").has_value());
}

TEST(PatchIndexTest, PathsNameThePairAndTheVersion) {
  // The folder is the first two digits of the first hash; the second hash appears only after the
  // dash.
  EXPECT_EQ(PatchPath(Fill32(0xab), Fill32(0x01)),
            "patches/ab/" + Hex(Fill32(0xab)) + "-" + Hex(Fill32(0x01)));
  EXPECT_EQ(PatchIndexPath(42), "patches/index/42.json");
}

}  // namespace
}  // namespace kvt
