/*
 * Checks the timestamp body's exact size, its round trip, and the error given for each kind of
 * malformed body.
 */
#include "release/timestamp.h"

#include <gtest/gtest.h>

#include <string>

#include "release/snapshot.h"
#include "testing/metadata_fixtures.h"

namespace kvt {
namespace {

using test::Must;

// Builds the same value on each call, so a parsed copy can be compared with a fresh one.
Timestamp Sample() {
  Timestamp t;
  t.version = 10;
  t.expires = 1'900'000'000;
  t.snapshot = FileRef{test::Fill32(0xaa), 1234, 9};
  return t;
}

// The 14-byte header and a 40-byte FileRef make 54. One byte less and one byte more give different
// errors, and a snapshot body of the right size fails on its role.
TEST(TimestampTest, BodyIsExactly54Bytes) {
  const std::string body = Must(Sample().Bytes());
  ASSERT_EQ(body.size(), 54u);
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"53 bytes", body.substr(0, 53), "BadFormat: truncated metadata body"},
      {"55 bytes", body + "x", "BadFormat: trailing bytes in metadata body"},
      {"snapshot body", Must(Snapshot{{10, 1}, FileRef{}}.Bytes()),
       "BadFormat: metadata body role mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ParseTimestamp(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(TimestampTest, BytesRoundTripsAndEveryTruncationFails) {
  const std::string body = Must(Sample().Bytes());
  EXPECT_EQ(Must(ParseTimestamp(body)), Sample());
  // Stops at 53 bytes, the longest incomplete body; n = 0 covers the empty one.
  for (size_t n = 0; n < body.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(ParseTimestamp(body.substr(0, n)).has_value());
  }
}

}  // namespace
}  // namespace kvt
