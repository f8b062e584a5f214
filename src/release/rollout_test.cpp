/*
 * Tests the rollout body, the percentage text and the bucket hash without a store or keys. The
 * body and text tests run tables of inputs with their expected results. The bucket test counts
 * where 2000 device ids fall; the hash is deterministic, so its counts are the same on every run.
 */
#include "release/rollout.h"

#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "testing/metadata_fixtures.h"

namespace kvt {
namespace {

using test::Must;

// The two references differ in hash, length and version, so reading them back in the wrong order
// would fail the comparison.
Rollout Sample() {
  Rollout r;
  r.version = 3;
  r.expires = 1'900'000'000;
  r.release = FileRef{test::Fill32(0xaa), 4000, 12};
  r.share = 50'000;
  r.fallback = FileRef{test::Fill32(0xbb), 3900, 11};
  return r;
}

TEST(RolloutTest, BodyReadsBackAndRefusesWhatItCannotBe) {
  const std::string body = Must(Sample().Bytes());
  ASSERT_EQ(body.size(), kRolloutBodySize);
  EXPECT_EQ(Must(ParseRollout(body)), Sample());

  Rollout too_much = Sample();
  // Bytes does not check the share, so it can build the body that ParseRollout must refuse.
  too_much.share = kFullShare + 1;
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"one byte short", body.substr(0, body.size() - 1), "BadFormat: truncated metadata body"},
      {"one byte more", body + "x", "BadFormat: trailing bytes in metadata body"},
      {"share above the whole", Must(too_much.Bytes()),
       "BadFormat: rollout share 1000001 is above 1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ParseRollout(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(RolloutTest, SharesReadAndPrintAsPercentages) {
  struct Case {
    const char* text;
    uint32_t share;
    const char* printed;
  } cases[] = {
      {"5%", 50'000, "5%"},       {"0.5%", 5'000, "0.5%"},   {"0.0001%", 1, "0.0001%"},
      {"100%", kFullShare, "100%"}, {"0", 0, "0%"},          {"12.50%", 125'000, "12.5%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Must(ParseShare(c.text)), c.share);
    // The printed form can differ from the text read: "12.50%" gives 125,000 and prints as
    // "12.5%".
    EXPECT_EQ(ShareText(c.share), c.printed);
  }
  // Among the near misses, "100.0001%" is one part above the whole, "0.00001%" has a fifth
  // decimal, and "5%%" still holds a percent sign after one is removed.
  for (const char* bad : {"", "%", "100.0001%", "101%", "-1%", "5.%", "0.00001%", "five", "5%%"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseShare(bad).has_value());
  }
}

TEST(RolloutTest, BucketsAreStableSpreadAndGrowWithTheShare) {
  // The same install and release always land in the same place; another
  // release or channel draws again.
  EXPECT_EQ(RolloutBucket("device-1", "stable", 7), RolloutBucket("device-1", "stable", 7));
  int moved = 0;
  int in_five = 0;
  int in_fifty = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = Sprintf("device-%d", i);
    const uint32_t b = RolloutBucket(id, "stable", 7);
    ASSERT_LT(b, kFullShare);
    // An id is left out only when both other draws land on the same one of a million places.
    if (b != RolloutBucket(id, "beta", 7) || b != RolloutBucket(id, "stable", 8)) ++moved;
    if (b < 50'000) ++in_five;
    if (b < 500'000) ++in_fifty;
  }
  EXPECT_GT(moved, 1990);
  // 2000 draws: 5% is 100 expected (sd about 10), 50% is 1000 (sd about 22).
  EXPECT_GT(in_five, 60);
  // The bounds lie about four standard deviations either side of the expected count.
  EXPECT_LT(in_five, 140);
  EXPECT_GT(in_fifty, 910);
  EXPECT_LT(in_fifty, 1090);
}

}  // namespace
}  // namespace kvt
