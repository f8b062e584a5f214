#include "crypto/ed25519.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace kvt {
namespace {

template <size_t N>
std::array<uint8_t, N> FromHex(std::string_view hex) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16);
  return out;
}

std::string BytesFromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* sig;
} const kVectors[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519Test, Rfc8032Vectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const auto seed = FromHex<32>(v.seed);
    const auto pub = FromHex<32>(v.public_key);
    const auto sig = FromHex<64>(v.sig);
    const std::string msg = BytesFromHex(v.message);

    auto derived = Ed25519PublicKeyFromSeed(seed);
    ASSERT_TRUE(derived.has_value()) << derived.error().text();
    EXPECT_EQ(*derived, pub);
    auto signed_ = Ed25519Sign(seed, msg);
    ASSERT_TRUE(signed_.has_value()) << signed_.error().text();
    EXPECT_EQ(*signed_, sig);
    EXPECT_TRUE(Ed25519Verify(pub, msg, sig));
  }
}

TEST(Ed25519Test, RejectsAlteredInputs) {
  const auto& v = kVectors[1];
  const auto pub = FromHex<32>(v.public_key);
  const auto sig = FromHex<64>(v.sig);
  const std::string msg = BytesFromHex(v.message);

  for (size_t i = 0; i < sig.size(); ++i) {
    SCOPED_TRACE("signature byte " + std::to_string(i));
    auto bad = sig;
    bad[i] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(pub, msg, bad));
  }
  for (size_t i = 0; i < pub.size(); ++i) {
    SCOPED_TRACE("key byte " + std::to_string(i));
    auto bad = pub;
    bad[i] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(bad, msg, sig));
  }
  EXPECT_FALSE(Ed25519Verify(pub, msg + "x", sig));
  EXPECT_FALSE(Ed25519Verify(pub, "", sig));
  EXPECT_FALSE(Ed25519Verify(Ed25519PublicKey{}, msg, sig));
}

// S + L verifies the same equation as S; RFC 8032 still demands rejection,
// or anyone could mint a second valid-looking signature from a real one.
TEST(Ed25519Test, RejectsNonCanonicalScalar) {
  const auto& v = kVectors[0];
  const auto pub = FromHex<32>(v.public_key);
  auto sig = FromHex<64>(v.sig);
  const auto order =
      FromHex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(Ed25519Verify(pub, "", sig));
}

// Keys that once took the whole process down inside the crypto library
// (points with a short coordinate) or that are not canonical encodings.
TEST(Ed25519Test, HostileKeysAreInvalidNotFatal) {
  const auto& v = kVectors[1];
  const auto sig = FromHex<64>(v.sig);
  const std::string msg = BytesFromHex(v.message);
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"all zero", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"x = 2", "3126711e11ef574692935381d2cd2bbab5dd113c4010f91fd7c4dd7b12bf431a"},
      {"x = 7", "eb8ffce7fc33540e34909731cab7f7301c7e7d9bea739584e82fa3e0c8f1f7c9"},
      {"y of 192 bits", "0300000000000000000000000000000000000000000000800000000000000080"},
      {"x = 0 with sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Ed25519Verify(FromHex<32>(c.key), msg, sig));
  }
}

// Messages far beyond 64 KiB: release metadata of a large release is
// several megabytes, and a crypto library path that keeps the message in one
// length-limited token once aborted the process here.
TEST(Ed25519Test, LargeMessages) {
  const auto& v = kVectors[2];
  const auto seed = FromHex<32>(v.seed);
  const auto pub = FromHex<32>(v.public_key);
  std::string msg(3 << 20, '\0');
  std::mt19937 gen(7);
  for (char& c : msg) c = static_cast<char>(gen());

  auto sig = Ed25519Sign(seed, msg);
  ASSERT_TRUE(sig.has_value()) << sig.error().text();
  EXPECT_TRUE(Ed25519Verify(pub, msg, *sig));
  msg.back() ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub, msg, *sig));
}

// The signature equation is computed here from curve arithmetic, so check it
// against libgcrypt's own EdDSA on messages small enough for that path:
// identical deterministic signatures, accepted both ways.
TEST(Ed25519Test, AgreesWithLibraryEdDSA) {
  std::mt19937 gen(11);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Ed25519Seed seed;
    for (auto& b : seed) b = static_cast<uint8_t>(gen());
    std::string msg(gen() % 300, '\0');
    for (char& c : msg) c = static_cast<char>(gen());
    auto pub = Ed25519PublicKeyFromSeed(seed);
    if (!pub.has_value()) continue;  // the rare refused seed
    auto ours = Ed25519Sign(seed, msg);
    ASSERT_TRUE(ours.has_value()) << ours.error().text();

    gcry_sexp_t key = nullptr, data = nullptr, sig = nullptr;
    ASSERT_EQ(gcry_sexp_build(&key, nullptr,
                              "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))", 32,
                              seed.data()),
              0u);
    ASSERT_EQ(gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                              static_cast<int>(msg.size()), msg.data()),
              0u);
    ASSERT_EQ(gcry_pk_sign(&sig, data, key), 0u);
    gcry_sexp_t s = gcry_sexp_find_token(sig, "s", 0);
    gcry_sexp_t r = gcry_sexp_find_token(sig, "r", 0);
    size_t rn = 0, sn = 0;
    const char* rb = gcry_sexp_nth_data(r, 1, &rn);
    const char* sb = gcry_sexp_nth_data(s, 1, &sn);
    ASSERT_EQ(rn, 32u);
    ASSERT_EQ(sn, 32u);
    Ed25519Signature theirs;
    std::memcpy(theirs.data(), rb, 32);
    std::memcpy(theirs.data() + 32, sb, 32);
    EXPECT_EQ(*ours, theirs);
    EXPECT_TRUE(Ed25519Verify(*pub, msg, theirs));
    gcry_sexp_release(r);
    gcry_sexp_release(s);
    gcry_sexp_release(sig);
    gcry_sexp_release(data);
    gcry_sexp_release(key);
  }
}

// Signatures whose halves are the identity, zero or the key itself must be
// plain refusals; S = 0 makes [S]B the neutral point.
TEST(Ed25519Test, DegenerateSignaturesAreInvalidNotFatal) {
  const auto& v = kVectors[1];
  const auto pub = FromHex<32>(v.public_key);
  const std::string msg = BytesFromHex(v.message);
  Ed25519Signature zero{};
  EXPECT_FALSE(Ed25519Verify(pub, msg, zero));
  Ed25519Signature identity_r{};
  identity_r[0] = 1;
  EXPECT_FALSE(Ed25519Verify(pub, msg, identity_r));
  Ed25519Signature key_r{};
  std::memcpy(key_r.data(), pub.data(), 32);
  EXPECT_FALSE(Ed25519Verify(pub, msg, key_r));
  Ed25519Signature ones;
  ones.fill(0xff);
  EXPECT_FALSE(Ed25519Verify(pub, msg, ones));
}

}  // namespace
}  // namespace kvt
