#include "crypto/ed25519.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/gcrypt_init.h"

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
// little-endian, the low bit of x in the top bit). They follow from the
// curve -x^2 + y^2 = 1 + d x^2 y^2 over p = 2^255 - 19: the identity (0, 1);
// (0, -1) of order 2; (+-sqrt(-1), 0) of order 4, both with y = 0; and the
// four points of order 8, which double to an order-4 point, so that
// y^2 + x^2 = 0 and hence d y^4 + 2 y^2 - 1 = 0: y = +-y8 with either sign of
// x. SmallOrderYSolvesTheOrder8Equation checks y8 against that equation.
constexpr const char* kY8 = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";
constexpr const char* kMinusY8 =
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
struct SmallOrderKey {
  const char* name;
  const char* key;
} const kSmallOrderKeys[] = {
    {"identity", "0100000000000000000000000000000000000000000000000000000000000000"},
    {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"order 4, x even", "0000000000000000000000000000000000000000000000000000000000000000"},
    {"order 4, x odd", "0000000000000000000000000000000000000000000000000000000000000080"},
    {"order 8, y8, x even", kY8},
    {"order 8, y8, x odd", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
    {"order 8, -y8, x even", kMinusY8},
    {"order 8, -y8, x odd", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"},
    // Non-canonical encodings of the same points: y + p, and x = 0 with
    // the sign bit set.
    {"identity as y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"identity as y = p + 1, sign", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {"order 4 as y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"order 4 as y = p, sign", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {"identity with sign bit", "0100000000000000000000000000000000000000000000000000000000000080"},
    {"order 2 with sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
};

TEST(Ed25519Test, SmallOrderYSolvesTheOrder8Equation) {
  crypto_internal::EnsureGcrypt();
  gcry_ctx_t ctx = nullptr;
  ASSERT_EQ(gcry_mpi_ec_new(&ctx, nullptr, "Ed25519"), 0u);
  gcry_mpi_t p = gcry_mpi_ec_get_mpi("p", ctx, 1);
  gcry_mpi_t d = gcry_mpi_ec_get_mpi("b", ctx, 1);  // libgcrypt's name for d
  for (const char* hex : {kY8, kMinusY8}) {
    SCOPED_TRACE(hex);
    auto le = FromHex<32>(hex);
    std::array<uint8_t, 32> be{};
    for (size_t i = 0; i < 32; ++i) be[i] = le[31 - i];
    gcry_mpi_t y = nullptr;
    ASSERT_EQ(gcry_mpi_scan(&y, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr), 0u);
    gcry_mpi_t y2 = gcry_mpi_new(0), t = gcry_mpi_new(0), one = gcry_mpi_set_ui(nullptr, 1);
    gcry_mpi_mulm(y2, y, y, p);
    gcry_mpi_mulm(t, y2, y2, p);
    gcry_mpi_mulm(t, t, d, p);   // d y^4
    gcry_mpi_addm(t, t, y2, p);  // + 2 y^2
    gcry_mpi_addm(t, t, y2, p);
    gcry_mpi_subm(t, t, one, p);  // - 1
    EXPECT_EQ(gcry_mpi_cmp_ui(t, 0), 0);
    for (gcry_mpi_t m : {y, y2, t, one}) gcry_mpi_release(m);
  }
  gcry_mpi_release(p);
  gcry_mpi_release(d);
  gcry_ctx_release(ctx);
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

TEST(Ed25519Test, OrdinaryKeysAreAcceptable) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_TRUE(Ed25519PublicKeyAcceptable(FromHex<32>(v.public_key)));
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
