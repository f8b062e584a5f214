#include "crypto/ed25519.h"

#include <gcrypt.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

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

// Field arithmetic modulo p with libgcrypt's generic multi-precision
// functions, which are safe with numbers of any width.
struct FieldOps {
  gcry_mpi_t p;
  gcry_mpi_t d;
  gcry_mpi_t Mul(gcry_mpi_t a, gcry_mpi_t b) const {
    gcry_mpi_t r = gcry_mpi_new(0);
    gcry_mpi_mulm(r, a, b, p);
    return r;
  }
};

// Whether the affine point (x, y) of -x^2 + y^2 = 1 + d x^2 y^2 has an order
// dividing the cofactor 8: three doublings lead to the identity (0, 1).
// Such a key verifies "signatures" made without any private key (R and S
// chosen from the eight small-order points and zero), so it must never be
// trusted. The doublings are written out with generic arithmetic because
// libgcrypt's own Ed25519 point arithmetic aborts on short coordinates, and
// the doublings of such a point pass through (0, -1) and (0, 1). Doubling
// on this complete curve (a = -1, d not a square) is
//   x' = 2xy / (1 + d x^2 y^2),  y' = (y^2 + x^2) / (1 - d x^2 y^2),
// and neither denominator can be zero for a point on the curve.
bool SmallOrder(const FieldOps& f, gcry_mpi_t x_in, gcry_mpi_t y_in) {
  gcry_mpi_t x = gcry_mpi_copy(x_in), y = gcry_mpi_copy(y_in);
  gcry_mpi_t one = gcry_mpi_set_ui(nullptr, 1);
  bool ok = true;
  for (int i = 0; i < 3 && ok; ++i) {
    gcry_mpi_t xx = f.Mul(x, x), yy = f.Mul(y, y), xy = f.Mul(x, y);
    gcry_mpi_t xxyy = f.Mul(xx, yy);
    gcry_mpi_t dxxyy = f.Mul(f.d, xxyy);
    gcry_mpi_t num_x = gcry_mpi_new(0), num_y = gcry_mpi_new(0);
    gcry_mpi_t den_x = gcry_mpi_new(0), den_y = gcry_mpi_new(0);
    gcry_mpi_addm(num_x, xy, xy, f.p);
    gcry_mpi_addm(num_y, yy, xx, f.p);
    gcry_mpi_addm(den_x, one, dxxyy, f.p);
    gcry_mpi_subm(den_y, one, dxxyy, f.p);
    ok = gcry_mpi_invm(den_x, den_x, f.p) != 0 && gcry_mpi_invm(den_y, den_y, f.p) != 0;
    if (ok) {
      gcry_mpi_mulm(x, num_x, den_x, f.p);
      gcry_mpi_mulm(y, num_y, den_y, f.p);
    }
    for (gcry_mpi_t m : {xx, yy, xy, xxyy, dxxyy, num_x, num_y, den_x, den_y}) gcry_mpi_release(m);
  }
  // A zero denominator means the point is not on the curve after all; count
  // it as unusable too.
  const bool small = !ok || (gcry_mpi_cmp_ui(x, 0) == 0 && gcry_mpi_cmp_ui(y, 1) == 0);
  gcry_mpi_release(one);
  gcry_mpi_release(x);
  gcry_mpi_release(y);
  return small;
}

}  // namespace

bool Ed25519PublicKeyAcceptable(const Ed25519PublicKey& key) {
  crypto_internal::EnsureGcrypt();
  if (!CanonicalY(key)) return false;
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, nullptr, "Ed25519") != 0) return false;
  gcry_mpi_t encoded = gcry_mpi_set_opaque_copy(nullptr, key.data(), key.size() * 8);
  gcry_mpi_point_t point = gcry_mpi_point_new(0);
  gcry_mpi_t x = gcry_mpi_new(0), y = gcry_mpi_new(0), z = gcry_mpi_new(0);
  const FieldOps field{gcry_mpi_ec_get_mpi("p", ctx, 1), gcry_mpi_ec_get_mpi("b", ctx, 1)};
  // Decoding uses only generic multi-precision arithmetic, which is safe
  // with any input; it fails for encodings that are not on the curve.
  bool ok = encoded != nullptr && field.p != nullptr && field.d != nullptr &&
            gcry_mpi_ec_decode_point(point, encoded, ctx) == 0;
  if (ok) {
    gcry_mpi_point_get(x, y, z, point);
    // x = p stands for x = 0 with the sign bit set, which RFC 8032 refuses.
    // Decoding gives z = 1; anything else is treated as a failure rather
    // than converted.
    ok = gcry_mpi_cmp_ui(z, 1) == 0 && gcry_mpi_cmp(x, field.p) < 0 &&
         gcry_mpi_get_nbits(x) >= kMinCoordinateBits &&
         gcry_mpi_get_nbits(y) >= kMinCoordinateBits && !SmallOrder(field, x, y);
  }
  gcry_mpi_release(field.p);
  gcry_mpi_release(field.d);
  gcry_mpi_release(x);
  gcry_mpi_release(y);
  gcry_mpi_release(z);
  gcry_mpi_point_release(point);
  gcry_mpi_release(encoded);
  gcry_ctx_release(ctx);
  return ok;
}

namespace {

Status BuildPrivateKey(const Ed25519Seed& seed, Sexp& key) {
  const gcry_error_t err =
      gcry_sexp_build(&key.s, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                      static_cast<int>(seed.size()), seed.data());
  if (err != 0) return Fail(GcryError("private key", err));
  return {};
}

// Signing and verifying are written out over libgcrypt's curve arithmetic
// instead of going through gcry_pk_sign/gcry_pk_verify: those take the whole
// message as one S-expression token, whose length libgcrypt keeps in 16 bits,
// so any message above 64 KiB (the metadata of a release with a few hundred
// files) aborts the process. The equations are those of RFC 8032, 5.1.6 and
// 5.1.7, in the cofactorless form libgcrypt itself checks.

struct Mpi {
  gcry_mpi_t m = nullptr;
  Mpi() = default;
  explicit Mpi(gcry_mpi_t m) : m(m) {}
  Mpi(Mpi&& other) noexcept : m(std::exchange(other.m, nullptr)) {}
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  ~Mpi() { gcry_mpi_release(m); }
};

struct Point {
  gcry_mpi_point_t p = gcry_mpi_point_new(0);
  Point() = default;
  explicit Point(gcry_mpi_point_t p) : p(p) {}
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ~Point() { gcry_mpi_point_release(p); }
};

// The Ed25519 curve with its base point B and group order L.
struct Curve {
  gcry_ctx_t ctx = nullptr;
  Point base{nullptr};
  Mpi order;

  Curve() {
    if (gcry_mpi_ec_new(&ctx, nullptr, "Ed25519") != 0) return;
    base.p = gcry_mpi_ec_get_point("g", ctx, 1);
    order.m = gcry_mpi_ec_get_mpi("n", ctx, 1);
  }
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;
  ~Curve() { gcry_ctx_release(ctx); }

  bool ok() const { return ctx != nullptr && base.p != nullptr && order.m != nullptr; }
};

// RFC 8032 numbers are little-endian; libgcrypt reads big-endian.
Mpi FromLittleEndian(const uint8_t* bytes, size_t n) {
  std::array<uint8_t, 64> big{};
  for (size_t i = 0; i < n; ++i) big[i] = bytes[n - 1 - i];
  Mpi out;
  if (gcry_mpi_scan(&out.m, GCRYMPI_FMT_USG, big.data(), n, nullptr) != 0) out.m = nullptr;
  return out;
}

// SHA-512 over the parts, read as a little-endian number modulo L.
Mpi HashModOrder(const Curve& curve, std::initializer_list<std::string_view> parts) {
  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA512, 0) != 0) return Mpi{};
  for (std::string_view part : parts) gcry_md_write(md, part.data(), part.size());
  Mpi h = FromLittleEndian(gcry_md_read(md, GCRY_MD_SHA512), 64);
  gcry_md_close(md);
  if (h.m != nullptr) gcry_mpi_mod(h.m, h.m, curve.order.m);
  return h;
}

// The 32-byte encoding of a point: y little-endian, the low bit of x on top.
bool EncodePoint(const Curve& curve, gcry_mpi_point_t point, uint8_t* out) {
  Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.m, y.m, point, curve.ctx) != 0) return false;
  std::array<uint8_t, 32> big{};
  size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, big.data(), big.size(), &written, y.m) != 0) return false;
  for (size_t i = 0; i < 32; ++i) out[i] = i < written ? big[written - 1 - i] : 0;
  if (gcry_mpi_test_bit(x.m, 0)) out[31] |= 0x80;
  return true;
}

bool DecodePoint(const Curve& curve, const uint8_t* encoded, Point& out) {
  Mpi opaque(gcry_mpi_set_opaque_copy(nullptr, encoded, 32 * 8));
  return opaque.m != nullptr && gcry_mpi_ec_decode_point(out.p, opaque.m, curve.ctx) == 0;
}

std::string_view View(const uint8_t* bytes, size_t n) {
  return {reinterpret_cast<const char*>(bytes), n};
}

}  // namespace

bool Ed25519Verify(const Ed25519PublicKey& public_key, std::string_view message,
                   const Ed25519Signature& sig) {
  crypto_internal::EnsureGcrypt();
  if (!ScalarBelowOrder(sig.data() + 32) || !Ed25519PublicKeyAcceptable(public_key)) return false;
  Curve curve;
  Point a;
  if (!curve.ok() || !DecodePoint(curve, public_key.data(), a)) return false;
  Mpi s = FromLittleEndian(sig.data() + 32, 32);
  Mpi k = HashModOrder(curve, {View(sig.data(), 32), View(public_key.data(), 32), message});
  if (s.m == nullptr || k.m == nullptr) return false;
  // R must equal [S]B - [k]A; comparing encodings also refuses an R that is
  // not a canonical point encoding.
  Point sb, ka, r;
  gcry_mpi_ec_mul(sb.p, s.m, curve.base.p, curve.ctx);
  gcry_mpi_ec_mul(ka.p, k.m, a.p, curve.ctx);
  gcry_mpi_ec_sub(r.p, sb.p, ka.p, curve.ctx);
  std::array<uint8_t, 32> encoded{};
  if (!EncodePoint(curve, r.p, encoded.data())) return false;
  return std::memcmp(encoded.data(), sig.data(), 32) == 0;
}

Result<Ed25519Signature> Ed25519Sign(const Ed25519Seed& seed, std::string_view message) {
  crypto_internal::EnsureGcrypt();
  TRY_ASSIGN(const Ed25519PublicKey public_key, Ed25519PublicKeyFromSeed(seed));
  Curve curve;
  if (!curve.ok()) return Fail("ed25519 sign: curve unavailable");

  // The expanded secret: a clamped scalar and a prefix for the nonce.
  std::array<uint8_t, 64> expanded{};
  gcry_md_hash_buffer(GCRY_MD_SHA512, expanded.data(), seed.data(), seed.size());
  expanded[0] &= 0xf8;
  expanded[31] &= 0x7f;
  expanded[31] |= 0x40;
  Mpi a = FromLittleEndian(expanded.data(), 32);
  Mpi r = HashModOrder(curve, {View(expanded.data() + 32, 32), message});
  std::memset(expanded.data(), 0, expanded.size());
  if (a.m == nullptr || r.m == nullptr) return Fail("ed25519 sign: scalar unavailable");
  // Secure numbers make libgcrypt multiply in constant time.
  gcry_mpi_set_flag(a.m, GCRYMPI_FLAG_SECURE);
  gcry_mpi_set_flag(r.m, GCRYMPI_FLAG_SECURE);

  Ed25519Signature out{};
  Point big_r;
  gcry_mpi_ec_mul(big_r.p, r.m, curve.base.p, curve.ctx);
  if (!EncodePoint(curve, big_r.p, out.data())) return Fail("ed25519 sign: cannot encode R");
  Mpi k = HashModOrder(curve, {View(out.data(), 32), View(public_key.data(), 32), message});
  if (k.m == nullptr) return Fail("ed25519 sign: hash unavailable");
  // S = r + k * a mod L
  Mpi s(gcry_mpi_snew(0));
  gcry_mpi_mulm(s.m, k.m, a.m, curve.order.m);
  gcry_mpi_addm(s.m, s.m, r.m, curve.order.m);
  std::array<uint8_t, 32> big{};
  size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, big.data(), big.size(), &written, s.m) != 0) {
    return Fail("ed25519 sign: cannot encode S");
  }
  for (size_t i = 0; i < 32; ++i) out[32 + i] = i < written ? big[written - 1 - i] : 0;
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
  if (!Ed25519PublicKeyAcceptable(out)) {
    return Fail("ed25519 public key: this seed gives a key that cannot be verified; use another");
  }
  return out;
}

}  // namespace kvt
