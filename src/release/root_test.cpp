/*
 * Tests parsing and writing of root bodies and the comparison of role keys. RootBody writes bodies
 * field by field for input that Root cannot express, while MakeRoot and Root::Bytes serve the
 * round trip. Error cases compare the whole message, so they also fix which error wins when a body
 * has two faults.
 */
#include "release/root.h"

#include <gtest/gtest.h>

#include <string>

#include "release/body_writer.h"
#include "testing/metadata_fixtures.h"

namespace kvt {
namespace {

using test::Fill32;
using test::MakeRoot;
using test::Must;
using test::TestKey;

// A list of these can name one role twice, which the map in Root cannot.
struct RoleEntry {
  uint8_t role;
  uint8_t threshold;
  std::vector<Bytes32> ids;
};

// The role goes into the body header, so a case can claim to be another kind of file. Counts are
// cut to a byte, so lists must stay within 255.
std::string RootBody(std::vector<Bytes32> keys, std::vector<RoleEntry> entries,
                     Role role = Role::kRoot) {
  BodyWriter w;
  w.WriteHeader(role, Header{1, 100});
  w.U8(static_cast<uint8_t>(keys.size()));
  for (const auto& k : keys) w.H32(k);
  w.U8(static_cast<uint8_t>(entries.size()));
  for (const auto& e : entries) {
    w.U8(e.role);
    w.U8(e.threshold);
    w.U8(static_cast<uint8_t>(e.ids.size()));
    for (const auto& id : e.ids) w.H32(id);
  }
  return Must(std::move(w).Finish());
}

TEST(RootTest, ParseRootMessages) {
  const std::string good = RootBody({Fill32(1)}, {{1, 1, {Fill32(2)}}});
  // The cut at 30 bytes keeps the 14-byte header, two counts, three entry bytes and 11 of the 32
  // id bytes: threshold 0 has been read by then, yet truncation must be reported. The cut at 14 +
  // 1 + 31 ends one byte short of the first key.
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"threshold 0", RootBody({Fill32(1)}, {{4, 0, {Fill32(2)}}}),
       "BadFormat: role threshold must be at least 1"},
      {"threshold 0 in a truncated entry", RootBody({}, {{4, 0, {Fill32(2)}}}).substr(0, 30),
       "BadFormat: truncated metadata body"},
      {"key list cut short", good.substr(0, 14 + 1 + 31), "BadFormat: truncated metadata body"},
      {"one byte too many", good + std::string(1, '\0'),
       "BadFormat: trailing bytes in metadata body"},
      {"timestamp body", RootBody({}, {}, Role::kTimestamp),
       "BadFormat: metadata body role mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ParseRoot(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(RootTest, LaterRoleEntryReplacesEarlierAndEmptyRootParses) {
  // Role 4 is the timestamp role; the second entry replaces threshold and ids together, with no
  // merging.
  const Root r =
      Must(ParseRoot(RootBody({}, {{4, 1, {Fill32(1)}}, {4, 2, {Fill32(2), Fill32(3)}}})));
  ASSERT_EQ(r.roles.size(), 1u);
  EXPECT_EQ(r.roles.at(Role::kTimestamp), (RoleKeys{2, {Fill32(2), Fill32(3)}}));
  EXPECT_TRUE(r.keys.empty());

  // Zero counts are valid for the parser.
  const Root empty = Must(ParseRoot(RootBody({}, {})));
  EXPECT_TRUE(empty.keys.empty());
  EXPECT_TRUE(empty.roles.empty());
}

TEST(RootTest, FindKeyReturnsTheKeyNamedById) {
  const SigningKey a = TestKey(1), b = TestKey(2);
  const Root r = MakeRoot(1, 100, {{Role::kRoot, 1, {a, b}}});
  EXPECT_EQ(r.FindKey(b.key_id), b.public_key);
  EXPECT_FALSE(r.FindKey(Fill32(0)).has_value());
}

TEST(RootTest, BytesRoundTripsAndEveryTruncationFails) {
  // The negative expiry shows that the field is signed, and role 200 that an unnamed role is kept.
  const Root root = MakeRoot(3, -5,
                             {{Role::kRoot, 2, {TestKey(1), TestKey(2)}},
                              {Role::kTimestamp, 1, {TestKey(3)}},
                              {Role{200}, 1, {TestKey(1)}}});
  const std::string body = Must(root.Bytes());
  EXPECT_EQ(Must(ParseRoot(body)), root);
  // Each count says how many bytes must follow, so no shorter piece of the body can pass as
  // complete.
  for (size_t n = 0; n < body.size(); ++n) {
    SCOPED_TRACE(n);
    const auto r = ParseRoot(body.substr(0, n));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "BadFormat: truncated metadata body");
  }
}

TEST(RootTest, BytesRefusesCountsAboveAByte) {
  Root root;
  // One key more than a count byte can hold.
  root.keys.resize(256);
  EXPECT_FALSE(root.Bytes().has_value());
}

TEST(RootTest, RoleKeysEqualComparesThresholdAndKeyIds) {
  const Bytes32 a = Fill32(1), b = Fill32(2), c = Fill32(3);
  struct Case {
    const char* name;
    RoleKeys current, next;
    bool equal;
  } cases[] = {
      {"same ids in another order", {2, {a, b}}, {2, {b, a}}, true},
      {"threshold differs", {1, {a, b}}, {2, {a, b}}, false},
      {"one id replaced", {1, {a, b}}, {1, {a, c}}, false},
      {"one id added", {1, {a}}, {1, {a, b}}, false},
      {"a role the new root drops", {1, {a}}, {}, false},
      {"a role neither root defines", {}, {}, true},
  };
  // The first case is where Equal and the defaulted == part ways, as == compares the ids in order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.current.Equal(c.next), c.equal);
  }
}

}  // namespace
}  // namespace kvt
