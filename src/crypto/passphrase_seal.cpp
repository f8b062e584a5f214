#include "crypto/passphrase_seal.h"

#include <gcrypt.h>

#include "base/format.h"
#include "crypto/gcrypt_init.h"
#include "crypto/random.h"

namespace kvt {
namespace {

constexpr size_t kKeySize = 32;  // AES-256

// Closes a cipher handle on every way out; libgcrypt wipes its key schedule
// on close.
struct Cipher {
  gcry_cipher_hd_t h = nullptr;
  ~Cipher() { gcry_cipher_close(h); }
};

// The derived key, wiped on every way out.
struct DerivedKey {
  std::array<uint8_t, kKeySize> bytes{};
  ~DerivedKey() { WipeSecret(bytes.data(), bytes.size()); }
};

Error GcryError(std::string_view what, gcry_error_t err) {
  return Errorf("%s: %s", what, gcry_strerror(err));
}

// A cipher keyed from passphrase and the salt, with the nonce set and the
// associated data fed in, ready to encrypt or decrypt.
Status StartCipher(std::string_view passphrase, const ScryptCost& cost, const Sealed& sealed,
                   std::string_view associated, Cipher& cipher) {
  DerivedKey key;
  TRY(Scrypt(passphrase, sealed.salt, cost, key.bytes));
  gcry_error_t err =
      gcry_cipher_open(&cipher.h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, GCRY_CIPHER_SECURE);
  if (err == 0) err = gcry_cipher_setkey(cipher.h, key.bytes.data(), key.bytes.size());
  if (err == 0) err = gcry_cipher_setiv(cipher.h, sealed.nonce.data(), sealed.nonce.size());
  if (err == 0) err = gcry_cipher_authenticate(cipher.h, associated.data(), associated.size());
  if (err != 0) return Fail(GcryError("aes-256-gcm", err));
  return {};
}

}  // namespace

void WipeSecret(void* data, size_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

bool ScryptCostSupported(const ScryptCost& cost) {
  return cost.r == 8 && cost.log2_n >= 1 && cost.log2_n <= 30 && cost.p >= 1 && cost.p <= 16;
}

Status Scrypt(std::string_view passphrase, std::span<const uint8_t> salt, const ScryptCost& cost,
              std::span<uint8_t> out) {
  crypto_internal::EnsureGcrypt();
  if (!ScryptCostSupported(cost)) {
    return Fail(Errorf("scrypt: unsupported cost N=2^%d r=%d p=%d", cost.log2_n, cost.r, cost.p));
  }
  // libgcrypt's scrypt takes N in the sub-algorithm argument and p in the
  // iteration count, with r fixed at 8.
  const gcry_error_t err = gcry_kdf_derive(passphrase.data(), passphrase.size(), GCRY_KDF_SCRYPT,
                                           static_cast<int>(1u << cost.log2_n), salt.data(),
                                           salt.size(), cost.p, out.size(), out.data());
  if (err != 0) return Fail(GcryError("scrypt", err));
  return {};
}

Result<Sealed> SealWithPassphrase(std::string_view passphrase, const ScryptCost& cost,
                                  std::string_view associated, std::span<const uint8_t> secret) {
  Sealed sealed;
  RandomBytes(sealed.salt);
  RandomBytes(sealed.nonce);
  Cipher cipher;
  TRY(StartCipher(passphrase, cost, sealed, associated, cipher));
  sealed.box.resize(secret.size() + kSealTagSize);
  gcry_error_t err = gcry_cipher_final(cipher.h);
  if (err == 0) {
    err = gcry_cipher_encrypt(cipher.h, sealed.box.data(), secret.size(), secret.data(),
                              secret.size());
  }
  if (err == 0) err = gcry_cipher_gettag(cipher.h, sealed.box.data() + secret.size(), kSealTagSize);
  if (err != 0) return Fail(GcryError("aes-256-gcm", err));
  return sealed;
}

Status OpenWithPassphrase(std::string_view passphrase, const ScryptCost& cost,
                          std::string_view associated, const Sealed& sealed,
                          std::span<uint8_t> out) {
  if (sealed.box.size() != out.size() + kSealTagSize) {
    return Fail(
        Errorf("sealed secret of %d bytes, want %d", sealed.box.size(), out.size() + kSealTagSize));
  }
  Cipher cipher;
  TRY(StartCipher(passphrase, cost, sealed, associated, cipher));
  gcry_error_t err = gcry_cipher_final(cipher.h);
  if (err == 0)
    err = gcry_cipher_decrypt(cipher.h, out.data(), out.size(), sealed.box.data(), out.size());
  if (err != 0) {
    WipeSecret(out.data(), out.size());
    return Fail(GcryError("aes-256-gcm", err));
  }
  // The tag decides; until it is checked, out holds unauthenticated bytes.
  if (gcry_cipher_checktag(cipher.h, sealed.box.data() + out.size(), kSealTagSize) != 0) {
    WipeSecret(out.data(), out.size());
    return Fail("wrong passphrase (or damaged data)");
  }
  return {};
}

}  // namespace kvt
