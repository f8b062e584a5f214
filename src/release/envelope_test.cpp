/*
 * Gives ParseSigned intact, altered and cut-off files and checks its messages, the limits it
 * accepts and the round trip through Signed::Bytes. The files come from SignedFile with test keys
 * or are assembled by hand. As parsing looks at the layout alone, signatures made of zeros or one
 * repeated byte serve here as well as real ones.
 */
#include "release/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "release/timestamp.h"
#include "testing/metadata_fixtures.h"

namespace kvt {
namespace {

using test::Must;
using test::SignedFile;
using test::TestKey;

std::string RootFile() { return SignedFile(Role::kRoot, "root body", {TestKey(1), TestKey(2)}); }

std::string WithByte(std::string s, size_t at, char v) {
  s[at] = v;
  return s;
}

// Magic, format version and role take 6 bytes; the seven zeros are the two reserved bytes, a body
// length of 0 and a signature count of 0, which makes 13.
std::string Minimal(Role role) {
  return std::string("KVTM\x01", 5) + static_cast<char>(role) + std::string(7, '\0');
}

// The two size cases hold only zeros, so they also show that the size is judged before the magic.
TEST(EnvelopeTest, ParseSignedMessages) {
  const std::string root = RootFile();
  // The file has 13 + 9 + 2 * 96 = 214 bytes. Setting L to 214 asks for at least 227, so the body
  // length check fails before a signature count is read.
  std::string body_too_long = root;
  body_too_long[8] = static_cast<char>(root.size());  // L alone reaches past the end
  body_too_long[9] = static_cast<char>(root.size() >> 8);
  struct Case {
    const char* name;
    std::string data;
    Role role;
    const char* error;
  } cases[] = {
      {"12 bytes", std::string(12, '\0'), Role::kRoot, "BadFormat: metadata size 12"},
      {"one byte over 16 MiB", std::string(kMaxMetadataSize + 1, '\0'), Role::kRoot,
       "BadFormat: metadata size 16777217"},
      {"magic", WithByte(root, 3, 'N'), Role::kRoot, "BadFormat: magic"},
      {"format version", WithByte(root, 4, 2), Role::kRoot, "BadFormat: format version 2"},
      {"root read as timestamp", root, Role::kTimestamp,
       "BadFormat: expected timestamp metadata, got root"},
      {"unknown role byte", WithByte(root, 5, 7), Role::kTimestamp,
       "BadFormat: expected timestamp metadata, got role(7)"},
      {"unknown role asked", Minimal(Role::kEngineTargets), Role{0},
       "BadFormat: expected role(0) metadata, got engine-targets"},
      {"body length past the end", body_too_long, Role::kRoot, "BadFormat: body length"},
      {"byte after the last signature", root + "x", Role::kRoot, "BadFormat: signature block"},
      {"last signature cut short", root.substr(0, root.size() - 1), Role::kRoot,
       "BadFormat: signature block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ParseSigned(c.data, c.role);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    ASSERT_TRUE(AsSecurity(r.error()).has_value());
  }
}

// The 16 MiB file is produced by Signed::Bytes, so the case also shows that writer and parser
// agree on the largest size.
TEST(EnvelopeTest, AcceptsLimitsAndIgnoresReservedBytes) {
  struct Case {
    const char* name;
    std::string data;
    size_t body_size;
    size_t sigs;
  } cases[] = {
      {"smallest envelope", Minimal(Role::kTimestamp), 0, 0},
      {"reserved bytes set", WithByte(WithByte(Minimal(Role::kTimestamp), 6, 1), 7, '\xff'), 0, 0},
      {"exactly 16 MiB",
       Must(Signed{Role::kTimestamp, std::string(kMaxMetadataSize - 13, 'b'), {}}.Bytes()),
       kMaxMetadataSize - 13, 0},
      {"two signatures", SignedFile(Role::kTimestamp, "abc", {TestKey(1), TestKey(2)}), 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ParseSigned(c.data, Role::kTimestamp);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->role, Role::kTimestamp);
    EXPECT_EQ(r->body.size(), c.body_size);
    EXPECT_EQ(r->sigs.size(), c.sigs);
  }
}

// A body length of 0 is a valid layout, so the envelope parses and the missing header is noticed
// only by ParseTimestamp.
TEST(EnvelopeTest, EmptyBodyFailsInTheBodyParser) {
  const Signed s = Must(ParseSigned(Minimal(Role::kTimestamp), Role::kTimestamp));
  const auto t = ParseTimestamp(s.body);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "BadFormat: truncated metadata body");
}

TEST(EnvelopeTest, BytesRoundTrips) {
  Signed s;
  s.role = Role::kSnapshot;
  // The explicit length keeps the zero byte and what follows it; without it the string would end
  // after "body".
  s.body = std::string("body\0with\xffzero", 14);
  s.sigs.push_back(Signature{test::Fill32(1), {}});
  s.sigs.push_back(Signature{test::Fill32(2), {}});
  // The two signatures now differ in key id and in bytes, so a swap or a wrong offset would break
  // the comparison below.
  s.sigs[1].sig.fill(0xab);
  const std::string file = Must(s.Bytes());
  EXPECT_EQ(file.size(), 13 + s.body.size() + 2 * 96);
  EXPECT_EQ(Must(ParseSigned(file, Role::kSnapshot)), s);
}

TEST(EnvelopeTest, BytesRefusesWhatCannotParseBack) {
  Signed many;
  // 256 signatures take only 24,589 bytes with the envelope, so it is the one-byte count that
  // refuses them, not the file size.
  many.sigs.resize(256);
  EXPECT_FALSE(many.Bytes().has_value());
  // With the 13 envelope bytes this comes to one byte above the limit.
  Signed big{Role::kRoot, std::string(kMaxMetadataSize - 12, 'x'), {}};
  EXPECT_FALSE(big.Bytes().has_value());
}

// Only the kind is compared because the message depends on the cut: below 13 bytes the size fails,
// from 13 to 21 the body length, and from 22 on the signature block.
TEST(EnvelopeTest, EveryTruncationIsRejected) {
  const std::string file = RootFile();
  for (size_t n = 0; n < file.size(); ++n) {
    SCOPED_TRACE(n);
    const auto r = ParseSigned(file.substr(0, n), Role::kRoot);
    ASSERT_FALSE(r.has_value());
    const auto sec = AsSecurity(r.error());
    ASSERT_TRUE(sec.has_value());
    EXPECT_EQ(sec->kind, Failure::kBadFormat);
  }
}

}  // namespace
}  // namespace kvt
