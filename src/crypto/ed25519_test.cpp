#include "crypto/ed25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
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
    auto signature = Ed25519Sign(seed, msg);
    ASSERT_TRUE(signature.has_value()) << signature.error().text();
    EXPECT_EQ(*signature, sig);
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

// The points whose order divides the cofactor 8, as encodings (y
// little-endian, the low bit of x in the top bit): the identity (0, 1);
// (0, -1) of order 2; (+-sqrt(-1), 0) of order 4, both with y = 0; and the
// four points of order 8, y = +-y8 with either sign of x.
// SmallOrderTableIsRight checks the canonical ones.
constexpr const char* kIdentity = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kY8 = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";
struct SmallOrderKey {
  const char* name;
  const char* key;
  bool canonical;
} const kSmallOrderKeys[] = {
    {"identity", kIdentity, true},
    {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
    {"order 4, x even", "0000000000000000000000000000000000000000000000000000000000000000", true},
    {"order 4, x odd", "0000000000000000000000000000000000000000000000000000000000000080", true},
    {"order 8, y8, x even", kY8, true},
    {"order 8, y8, x odd", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", true},
    {"order 8, -y8, x even", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},
    {"order 8, -y8, x odd", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", true},
    // Non-canonical encodings of the same points: y + p, and x = 0 with
    // the sign bit set.
    {"identity as y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
    {"identity as y = p + 1, sign", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
    {"order 4 as y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
    {"order 4 as y = p, sign", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
    {"identity with sign bit", "0100000000000000000000000000000000000000000000000000000000000080", false},
    {"order 2 with sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
};

// Each canonical entry is a curve point that three doublings take to the
// identity; otherwise the refusals below would prove nothing.
TEST(Ed25519Test, SmallOrderTableIsRight) {
  ASSERT_GE(sodium_init(), 0);
  for (const auto& k : kSmallOrderKeys) {
    if (!k.canonical) continue;
    SCOPED_TRACE(k.name);
    auto point = FromHex<32>(k.key);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(crypto_core_ed25519_add(point.data(), point.data(), point.data()), 0);
    }
    EXPECT_EQ(point, FromHex<32>(kIdentity));
  }
}

// A small-order key verifies forgeries made without any private key: with
// S = 0, [S]B - [k]A is one of the eight small-order points, so one of the
// eight R below matches for every message. Every such key must be refused,
// by the shared check and so by Verify.
TEST(Ed25519Test, SmallOrderKeysAreRefusedAndForgeriesFail) {
  const std::string msg = "release metadata";
  for (const auto& k : kSmallOrderKeys) {
    SCOPED_TRACE(k.name);
    const auto key = FromHex<32>(k.key);
    EXPECT_FALSE(Ed25519PublicKeyAcceptable(key));
    for (const auto& r : kSmallOrderKeys) {
      SCOPED_TRACE(std::string("R = ") + r.name);
      Ed25519Signature forged{};
      const auto r_bytes = FromHex<32>(r.key);
      std::memcpy(forged.data(), r_bytes.data(), 32);
      EXPECT_FALSE(Ed25519Verify(key, msg, forged));
    }
  }
}

TEST(Ed25519Test, WhichKeysAreAcceptable) {
  struct Case {
    const char* name;
    const char* key;
    bool acceptable;
  } const cases[] = {
      {"test 1", kVectors[0].public_key, true},
      {"test 2", kVectors[1].public_key, true},
      {"test 3", kVectors[2].public_key, true},
      // Points of the prime-order subgroup with y = 26: a short coordinate is
      // an ordinary key, though a library once could not compute with one
      // and about one honest key in 2^30 was refused for it.
      {"y = 26", "1a00000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 26, x odd", "1a00000000000000000000000000000000000000000000000000000000000080", true},
      // No x solves the curve equation for y = 2.
      {"not a curve point", "0200000000000000000000000000000000000000000000000000000000000000",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ed25519PublicKeyAcceptable(FromHex<32>(c.key)), c.acceptable);
  }
}

// An honest key plus a point of order 8 is not of small order, yet no key
// generation yields it, and whether a signature verifies under it depends on
// the verifier's equation: the one below, made by the holder of the honest
// key with the sum as its public key, satisfies the cofactorless equation.
// Such keys are refused like the small-order ones.
TEST(Ed25519Test, KeysWithASmallOrderPartAreRefused) {
  ASSERT_GE(sodium_init(), 0);
  const auto pub = FromHex<32>(kVectors[0].public_key);
  Ed25519PublicKey mixed{};
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), pub.data(), FromHex<32>(kY8).data()), 0);
  EXPECT_FALSE(Ed25519PublicKeyAcceptable(mixed));

  const auto key = FromHex<32>("1bdab73dd5aca77711d6ebc8c1a15ddb1ace598d78cea9f9c19ebd0f3c748c99");
  const auto sig = FromHex<64>(
      "e9c18186b046513fa473776887fe2e9b1e7b69f0b599a1e91242ff2dd39a4c3a098dd9d608bbc32f2899dc9bd5"
      "f217c24c462b31d0bcb2819619f7ec857b8703");
  const std::string msg = "msg29";
  ASSERT_EQ(crypto_sign_ed25519_verify_detached(sig.data(),
                                                reinterpret_cast<const unsigned char*>(msg.data()),
                                                msg.size(), key.data()),
            0);
  EXPECT_FALSE(Ed25519PublicKeyAcceptable(key));
  EXPECT_FALSE(Ed25519Verify(key, msg, sig));
}

// Messages far beyond 64 KiB: release metadata of a large release is
// several megabytes, and a crypto library path that kept the message in one
// length-limited token once aborted the process here.
TEST(Ed25519Test, LargeMessages) {
  const auto& v = kVectors[2];
  const auto seed = FromHex<32>(v.seed);
  const auto pub = FromHex<32>(v.public_key);
  std::string msg(16 << 20, '\0');
  std::mt19937 gen(7);
  for (char& c : msg) c = static_cast<char>(gen());

  auto sig = Ed25519Sign(seed, msg);
  ASSERT_TRUE(sig.has_value()) << sig.error().text();
  EXPECT_TRUE(Ed25519Verify(pub, msg, *sig));
  msg.back() ^= 1;
  EXPECT_FALSE(Ed25519Verify(pub, msg, *sig));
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

// Wycheproof's Ed25519 vectors: edge cases of both halves of the signature,
// malleated and truncated encodings, and known-answer signatures. Signatures
// of a length other than 64 bytes cannot even be passed in and count as
// refused.
TEST(Ed25519Test, WycheproofVectors) {
  std::ifstream in(KVT_CRYPTO_TESTDATA "/wycheproof/ed25519_test.json");
  ASSERT_TRUE(in) << "cannot read the Wycheproof vectors";
  const auto doc = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& group : doc.at("testGroups")) {
    const std::string pk = BytesFromHex(group.at("publicKey").at("pk").get<std::string>());
    ASSERT_EQ(pk.size(), 32u);
    Ed25519PublicKey key;
    std::memcpy(key.data(), pk.data(), key.size());
    for (const auto& test : group.at("tests")) {
      ++checked;
      const std::string result = test.at("result").get<std::string>();
      SCOPED_TRACE("tcId " + std::to_string(test.at("tcId").get<int>()) + " (" + result + "): " +
                   test.at("comment").get<std::string>());
      const std::string msg = BytesFromHex(test.at("msg").get<std::string>());
      const std::string sig_bytes = BytesFromHex(test.at("sig").get<std::string>());
      bool accepted = false;
      if (sig_bytes.size() == Ed25519Signature{}.size()) {
        Ed25519Signature sig;
        std::memcpy(sig.data(), sig_bytes.data(), sig.size());
        accepted = Ed25519Verify(key, msg, sig);
      }
      EXPECT_EQ(accepted, result == "valid");
    }
  }
  EXPECT_EQ(checked, doc.at("numberOfTests").get<int>());
}

}  // namespace
}  // namespace kvt
