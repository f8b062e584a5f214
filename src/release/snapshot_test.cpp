/*
 * Checks that a snapshot body survives a round trip and that shortened or wrong-role bodies are
 * refused.
 */
#include "release/snapshot.h"

#include <gtest/gtest.h>

#include <string>

#include "release/timestamp.h"
#include "testing/metadata_fixtures.h"

namespace kvt {
namespace {

using test::Must;

TEST(SnapshotTest, BytesRoundTripsAndEveryTruncationFails) {
  Snapshot s;
  s.version = 4;
  // A negative expiry and the largest 32-bit version below show that sign and full width survive.
  s.expires = -1;
  s.targets = FileRef{test::Fill32(0x5c), 8'388'608, 0xffffffff};
  const std::string body = Must(s.Bytes());
  ASSERT_EQ(body.size(), 54u);
  EXPECT_EQ(Must(ParseSnapshot(body)), s);
  for (size_t n = 0; n < body.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(ParseSnapshot(body.substr(0, n)).has_value());
  }
}

// Both bodies are 54 bytes with the same layout, so only the role can tell them apart.
TEST(SnapshotTest, RefusesATimestampBody) {
  const auto r = ParseSnapshot(Must(Timestamp{}.Bytes()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "BadFormat: metadata body role mismatch");
}

}  // namespace
}  // namespace kvt
