#include "crypto/ed25519.h"

#include <gcrypt.h>

#include <cstring>

#include "base/format.h"
#include "crypto/gcrypt_init.h"

namespace kvt {
namespace {

// The order L of the Ed25519 base point, little-endian as S is encoded.
constexpr std::array<uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

// Frees a libgcrypt S-expression on every way out.
struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

Error GcryError(std::string_view what, gcry_error_t err) {
  return Errorf("ed25519 %s: %s", what, gcry_strerror(err));
}

// RFC 8032 requires S < L; otherwise a signature has many encodings and a
// second, different-looking signature of the same message could be minted
// from any valid one. Compared from the most significant byte down.
bool ScalarBelowOrder(const uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
  }
  return false;  // equal to L
}

// libgcrypt 1.10 aborts the whole process ("mulm_25519: different sizes")
// when a public key decodes to a point whose x or y coordinate is short
// enough to fit in fewer machine words than the field needs: its Ed25519
// arithmetic assumes full-width numbers. Such points are trivial for an
// attacker to construct (a small x, or the key of all zero bytes), so every
// key is decoded and vetted here before libgcrypt computes with it. 2^224
// covers both 32- and 64-bit limbs; an honestly generated key falls below it
// with a probability near 2^-30, and the publisher's key derivation refuses
// such a seed (Ed25519PublicKeyFromSeed) so no store ever signs with one.
constexpr unsigned kMinCoordinateBits = 225;

// The encoding must also be canonical (y < p), as RFC 8032 demands; the
// field prime p = 2^255 - 19, little-endian without the sign bit.
bool CanonicalY(const Ed25519PublicKey& key) {
  if ((key[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (key[i] != 0xff) return true;
  }
  return key[0] < 0xed;
}

bool UsablePublicKey(const Ed25519PublicKey& key) {
  if (!CanonicalY(key)) return false;
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, nullptr, "Ed25519") != 0) return false;
  gcry_mpi_t encoded = gcry_mpi_set_opaque_copy(nullptr, key.data(), key.size() * 8);
  gcry_mpi_point_t point = gcry_mpi_point_new(0);
  gcry_mpi_t x = gcry_mpi_new(0), y = gcry_mpi_new(0), z = gcry_mpi_new(0);
  gcry_mpi_t p = gcry_mpi_ec_get_mpi("p", ctx, 1);
  // Decoding uses only generic multi-precision arithmetic, which is safe
  // with any input; it fails for encodings that are not on the curve.
  bool ok =
      encoded != nullptr && p != nullptr && gcry_mpi_ec_decode_point(point, encoded, ctx) == 0;
  if (ok) {
    gcry_mpi_point_get(x, y, z, point);
    // x = p stands for x = 0 with the sign bit set, which RFC 8032 refuses.
    ok = gcry_mpi_cmp(x, p) < 0 && gcry_mpi_get_nbits(x) >= kMinCoordinateBits &&
         gcry_mpi_get_nbits(y) >= kMinCoordinateBits;
  }
  gcry_mpi_release(p);
  gcry_mpi_release(x);
  gcry_mpi_release(y);
  gcry_mpi_release(z);
  gcry_mpi_point_release(point);
  gcry_mpi_release(encoded);
  gcry_ctx_release(ctx);
  return ok;
}

Status BuildPrivateKey(const Ed25519Seed& seed, Sexp& key) {
  const gcry_error_t err =
      gcry_sexp_build(&key.s, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                      static_cast<int>(seed.size()), seed.data());
  if (err != 0) return Fail(GcryError("private key", err));
  return {};
}

// Copies the 32-byte value of the token (r or s) out of a signature.
bool CopyToken(gcry_sexp_t sig, const char* token, uint8_t* out) {
  Sexp part;
  part.s = gcry_sexp_find_token(sig, token, 0);
  if (part.s == nullptr) return false;
  size_t n = 0;
  const char* data = gcry_sexp_nth_data(part.s, 1, &n);
  if (data == nullptr || n != 32) return false;
  std::memcpy(out, data, 32);
  return true;
}

}  // namespace

bool Ed25519Verify(const Ed25519PublicKey& public_key, std::string_view message,
                   const Ed25519Signature& sig) {
  crypto_internal::EnsureGcrypt();
  if (!ScalarBelowOrder(sig.data() + 32) || !UsablePublicKey(public_key)) return false;
  Sexp key, data, sexp_sig;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(public_key.size()), public_key.data()) != 0) {
    return false;
  }
  if (gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0) {
    return false;
  }
  if (gcry_sexp_build(&sexp_sig.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(), 32,
                      sig.data() + 32) != 0) {
    return false;
  }
  return gcry_pk_verify(sexp_sig.s, data.s, key.s) == 0;
}

Result<Ed25519Signature> Ed25519Sign(const Ed25519Seed& seed, std::string_view message) {
  crypto_internal::EnsureGcrypt();
  Sexp key, data, sig;
  TRY(BuildPrivateKey(seed, key));
  gcry_error_t err =
      gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data());
  if (err != 0) return Fail(GcryError("message", err));
  // libgcrypt derives the public half from d when the key carries no q.
  err = gcry_pk_sign(&sig.s, data.s, key.s);
  if (err != 0) return Fail(GcryError("sign", err));
  Ed25519Signature out;
  if (!CopyToken(sig.s, "r", out.data()) || !CopyToken(sig.s, "s", out.data() + 32)) {
    return Fail("ed25519 sign: unexpected signature form");
  }
  return out;
}

Result<Ed25519PublicKey> Ed25519PublicKeyFromSeed(const Ed25519Seed& seed) {
  crypto_internal::EnsureGcrypt();
  Sexp key;
  TRY(BuildPrivateKey(seed, key));
  gcry_ctx_t ctx = nullptr;
  const gcry_error_t err = gcry_mpi_ec_new(&ctx, key.s, nullptr);
  if (err != 0) return Fail(GcryError("key context", err));
  // "q@eddsa" asks for Q = [a]B computed from d and encoded as RFC 8032 does.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  gcry_ctx_release(ctx);
  if (q == nullptr) return Fail("ed25519 public key: not computable");
  unsigned int nbits = 0;
  const void* bytes = gcry_mpi_get_opaque(q, &nbits);
  Ed25519PublicKey out;
  const bool ok = bytes != nullptr && nbits == out.size() * 8;
  if (ok) std::memcpy(out.data(), bytes, out.size());
  gcry_mpi_release(q);
  if (!ok) return Fail("ed25519 public key: unexpected encoding");
  if (!UsablePublicKey(out)) {
    return Fail("ed25519 public key: this seed gives a key that cannot be verified; use another");
  }
  return out;
}

}  // namespace kvt
