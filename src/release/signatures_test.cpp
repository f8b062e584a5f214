/*
 * Checks what bytes a signature covers and which signatures RequireThreshold counts. Sign and
 * Corrupt build good and damaged signatures from fixed test keys, and a case table sets them
 * against roots with different key lists and thresholds. Two further tests replay signatures under
 * another role and flip each byte of a whole signed file.
 */
#include "release/signatures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "release/timestamp.h"
#include "testing/metadata_fixtures.h"

namespace kvt {
namespace {

using test::MakeRoot;
using test::Must;
using test::TestKey;

// 22 label bytes, one role byte and two body bytes make 25. The length is passed explicitly
// because the label ends in a zero byte, where a plain C string would stop.
TEST(SignaturesTest, SigningMessageIsLabelRoleBody) {
  EXPECT_EQ(SigningMessage(Role::kTimestamp, "xy"),
            std::string("KVTM-ENGINE-METADATA1\0\x04xy", 25));
}

// Signs through SigningMessage, the same function RequireThreshold uses, so the two agree on the
// bytes.
Signature Sign(const SigningKey& key, Role role, std::string_view body) {
  return Signature{key.key_id, Must(Ed25519Sign(key.seed, SigningMessage(role, body)))};
}

// Flips one bit of the signature but leaves key_id alone, so the signature still passes the key
// lookups and fails only in Ed25519Verify. The argument is a copy; the caller's signature stays
// good.
Signature Corrupt(Signature s) {
  s.sig[10] ^= 0x40;
  return s;
}

TEST(SignaturesTest, RequireThresholdCounting) {
  const SigningKey a = TestKey(1), b = TestKey(2), c = TestKey(3);
  const std::string body = "timestamp body";
  const auto sig = [&](const SigningKey& k) { return Sign(k, Role::kTimestamp, body); };

  // The role still lists a's key id, but with keys emptied FindKey has nothing to return, so a
  // good signature is skipped.
  Root missing_key = MakeRoot(1, 0, {{Role::kTimestamp, 1, {a}}});
  missing_key.keys.clear();
  // Threshold 2 over one key named twice: it can't be met, since a key id counts once however
  // often it is listed or signs.
  Root listed_twice = MakeRoot(1, 0, {{Role::kTimestamp, 2, {a, a}}});

  struct Case {
    const char* name;
    Root root;
    Role role;
    std::vector<Signature> sigs;
    // Empty when the check must succeed; otherwise the full error text, which also pins the count
    // and threshold reported.
    const char* error;
  } cases[] = {
      {"two distinct keys meet threshold 2",
       MakeRoot(1, 0, {{Role::kTimestamp, 2, {a, b}}}),
       Role::kTimestamp,
       {sig(a), sig(b)},
       ""},
      {"the same key twice counts once",
       MakeRoot(1, 0, {{Role::kTimestamp, 2, {a, b}}}),
       Role::kTimestamp,
       {sig(a), sig(a)},
       "BadSignature: timestamp metadata has 1 valid timestamp signatures, threshold 2"},
      {"a key id listed twice counts once",
       listed_twice,
       Role::kTimestamp,
       {sig(a), sig(a)},
       "BadSignature: timestamp metadata has 1 valid timestamp signatures, threshold 2"},
      {"invalid then valid by one key",
       MakeRoot(1, 0, {{Role::kTimestamp, 1, {a}}}),
       Role::kTimestamp,
       {Corrupt(sig(a)), sig(a)},
       ""},
      {"invalid signatures do not count",
       MakeRoot(1, 0, {{Role::kTimestamp, 2, {a, b}}}),
       Role::kTimestamp,
       {sig(a), Corrupt(sig(b))},
       "BadSignature: timestamp metadata has 1 valid timestamp signatures, threshold 2"},
      {"a root key of another role does not count",
       MakeRoot(1, 0, {{Role::kTimestamp, 1, {a}}, {Role::kRoot, 1, {b}}}),
       Role::kTimestamp,
       {sig(b)},
       "BadSignature: timestamp metadata has 0 valid timestamp signatures, threshold 1"},
      {"a listed key id without its key does not count",
       missing_key,
       Role::kTimestamp,
       {sig(a)},
       "BadSignature: timestamp metadata has 0 valid timestamp signatures, threshold 1"},
      {"no role entry",
       MakeRoot(1, 0, {{Role::kRoot, 1, {a}}}),
       Role::kTimestamp,
       {sig(a)},
       "BadSignature: root has no timestamp role"},
      {"no signatures",
       MakeRoot(1, 0, {{Role::kTimestamp, 1, {a}}}),
       Role::kTimestamp,
       {},
       "BadSignature: timestamp metadata has 0 valid timestamp signatures, threshold 1"},
      {"extra and foreign signatures do no harm",
       MakeRoot(1, 0, {{Role::kTimestamp, 1, {a, b}}}),
       Role::kTimestamp,
       {sig(c), sig(a), sig(b), Corrupt(sig(a))},
       ""},
      {"checked against another role's keys",
       MakeRoot(1, 0, {{Role::kRoot, 1, {b}}}),
       Role::kRoot,
       {sig(a)},
       "BadSignature: timestamp metadata has 0 valid root signatures, threshold 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The envelope is a timestamp in every case, while c.role picks the key set. The last case
    // differs in the two, hence its message "timestamp metadata has 0 valid root signatures".
    const Signed s{Role::kTimestamp, body, c.sigs};
    const Status st = RequireThreshold(s, c.root, c.role);
    EXPECT_EQ(st ? "" : st.error().text(), c.error);
  }
}

TEST(SignaturesTest, SignaturesDoNotCarryOverToAnotherRole) {
  const SigningKey a = TestKey(1);
  const Root root = MakeRoot(1, 0, {{Role::kSnapshot, 1, {a}}, {Role::kTimestamp, 1, {a}}});
  const Signed snapshot = Must(SignEnvelope(Role::kSnapshot, "same body", {&a, 1}));
  // Proves the signature good in its own role first, so the refusal below can't come from a bad
  // signature.
  ASSERT_TRUE(RequireThreshold(snapshot, root, Role::kSnapshot).has_value());

  // Same body, same signatures, and key a is listed for both roles. Only the role byte inside the
  // signed message differs, and that alone makes verification fail.
  const Signed as_timestamp{Role::kTimestamp, snapshot.body, snapshot.sigs};
  const Status st = RequireThreshold(as_timestamp, root, Role::kTimestamp);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "BadSignature: timestamp metadata has 0 valid timestamp signatures, threshold 1");
}

// Every byte of a signed file either is checked by the parser or is covered
// by a signature, except the two reserved bytes, which are neither.
TEST(SignaturesTest, FlippingAnyCheckedByteIsRejected) {
  const SigningKey a = TestKey(1), b = TestKey(2);
  // Threshold 2 with exactly two signers leaves no spare, so damage to either signature or key id
  // drops the count to 1. With threshold 1 such a flip would go unnoticed.
  const Root root = MakeRoot(1, 0, {{Role::kTimestamp, 2, {a, b}}});
  Timestamp t;
  t.version = 3;
  t.expires = 1'900'000'000;
  t.snapshot = FileRef{test::Fill32(9), 500, 2};
  const std::string file = test::SignedFile(Role::kTimestamp, Must(t.Bytes()), {a, b});

  // Parses the envelope, checks signatures, then parses the body, stopping at the first failure.
  const auto accepted = [&](const std::string& data) -> bool {
    const auto s = ParseSigned(data, Role::kTimestamp);
    return s && RequireThreshold(*s, root, Role::kTimestamp) && ParseTimestamp(s->body);
  };
  // The untouched file must pass, or every rejection in the loop would prove nothing.
  ASSERT_TRUE(accepted(file));
  for (size_t i = 0; i < file.size(); ++i) {
    SCOPED_TRACE(i);
    std::string bad = file;
    bad[i] ^= 0x01;
    // Offsets 6 and 7 are the reserved bytes, so only flips there must still be accepted.
    EXPECT_EQ(accepted(bad), i == 6 || i == 7);
  }
}

}  // namespace
}  // namespace kvt
