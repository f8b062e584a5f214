/*
 * Checks scrypt against published vectors, then seals a secret and opens it again with AES-256-GCM
 * under the derived key. The fixture supplies a low cost, associated data and a fixed secret,
 * which its tests share. One test changes the passphrase, cost, associated data or a stored byte,
 * one at a time, and expects the same error and a zeroed output buffer for each change.
 */
#include "crypto/passphrase_seal.h"

#include <gtest/gtest.h>

#include <string>

namespace kvt {
namespace {

std::string HexOf(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// RFC 7914, section 12, the vectors with r = 8; they also pin down which
// argument of the underlying library carries N and which p.
TEST(PassphraseSealTest, ScryptVectors) {
  struct Case {
    const char* passphrase;
    const char* salt;
    ScryptCost cost;
    const char* key;
  } const cases[] = {
      {"password",
       "NaCl",
       {10, 8, 16},
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d"
       "9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein",
       "SodiumChloride",
       {14, 8, 1},
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d4970524"
       "2a9af9e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passphrase);
    // The key length comes from the span, so 64 bytes here match the 128 hex digits of each
    // vector.
    std::array<uint8_t, 64> out{};
    ASSERT_TRUE(Scrypt(c.passphrase, Bytes(c.salt), c.cost, out).has_value());
    EXPECT_EQ(HexOf(out), c.key);
  }
  // Block size 4 is refused by ScryptCostSupported, before any derivation starts.
  std::array<uint8_t, 32> out{};
  EXPECT_FALSE(Scrypt("x", Bytes("salt"), {10, 4, 1}, out).has_value());
}

class SealTest : public ::testing::Test {
 protected:
  // N = 2^4 = 16 needs 128 * 8 * 16 bytes = 16 KiB per derivation, which matters because every
  // flipped byte below costs a full scrypt run.
  static constexpr ScryptCost kCheap{4, 8, 1};
  const std::string associated_ = "label and parameters";
  // The bytes run from 1 to 31 * 7 + 1 = 218 without a zero or a repeat, so a wiped or partly
  // filled buffer cannot pass for the secret.
  const std::array<uint8_t, 32> secret_ = [] {
    std::array<uint8_t, 32> s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7 + 1);
    return s;
  }();
};

TEST_F(SealTest, RoundTripAndEveryAlterationIsRefused) {
  auto sealed = SealWithPassphrase("correct horse", kCheap, associated_, secret_);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  ASSERT_EQ(sealed->box.size(), secret_.size() + kSealTagSize);
  EXPECT_EQ(HexOf(sealed->box).find(HexOf(secret_)), std::string::npos);

  std::array<uint8_t, 32> out{};
  ASSERT_TRUE(OpenWithPassphrase("correct horse", kCheap, associated_, *sealed, out).has_value());
  EXPECT_EQ(out, secret_);

  // Filling the buffer with 0xaa first makes the zero check meaningful: a failure path that left
  // the buffer untouched would show up as well as one that left decrypted bytes.
  const auto refused = [&](std::string_view pass, const ScryptCost& cost,
                           std::string_view associated, const Sealed& s) {
    std::array<uint8_t, 32> o{};
    o.fill(0xaa);
    const Status st = OpenWithPassphrase(pass, cost, associated, s, o);
    EXPECT_EQ(o, (std::array<uint8_t, 32>{})) << "unauthenticated bytes left behind";
    return !st && st.error().text() == "wrong passphrase (or damaged data)";
  };
  EXPECT_TRUE(refused("correct horsE", kCheap, associated_, *sealed));
  // Sealed does not carry the cost, so the caller must supply the same one again; N = 32 instead
  // of 16 derives another key and the tag check fails.
  EXPECT_TRUE(refused("correct horse", {5, 8, 1}, associated_, *sealed));
  EXPECT_TRUE(refused("correct horse", kCheap, associated_ + ".", *sealed));
  // Takes a pointer to member so that one loop serves the arrays and the vector. The second XOR
  // restores the byte, so each attempt differs from the good seal in one bit only. For the box
  // that covers 32 encrypted bytes and 16 tag bytes.
  const auto flip_each = [&](auto member, const char* what) {
    Sealed copy = *sealed;
    for (size_t i = 0; i < (copy.*member).size(); ++i) {
      SCOPED_TRACE(std::string(what) + " byte " + std::to_string(i));
      (copy.*member)[i] ^= 0x10;
      EXPECT_TRUE(refused("correct horse", kCheap, associated_, copy));
      (copy.*member)[i] ^= 0x10;
    }
  };
  flip_each(&Sealed::salt, "salt");
  flip_each(&Sealed::nonce, "nonce");
  flip_each(&Sealed::box, "box");
}

// Two seals of the same secret share neither salt nor nonce, so equal
// passphrases never reuse a GCM key and nonce pair.
TEST_F(SealTest, FreshSaltAndNonceEachTime) {
  auto a = SealWithPassphrase("p", kCheap, associated_, secret_);
  auto b = SealWithPassphrase("p", kCheap, associated_, secret_);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->box, b->box);
}

}  // namespace
}  // namespace kvt
