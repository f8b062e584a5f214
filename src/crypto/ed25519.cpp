#include "crypto/ed25519.h"

#include <sodium.h>

#include "crypto/sodium_init.h"

namespace kvt {
namespace {

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// libsodium's signing key: the seed followed by its public key.
struct SecretKey {
  std::array<uint8_t, crypto_sign_ed25519_SECRETKEYBYTES> bytes{};
  Ed25519PublicKey public_key{};

  explicit SecretKey(const Ed25519Seed& seed) {
    crypto_internal::EnsureSodium();
    // Cannot fail: it hashes the seed and multiplies the base point.
    (void)crypto_sign_ed25519_seed_keypair(public_key.data(), bytes.data(), seed.data());
  }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

bool Ed25519PublicKeyAcceptable(const Ed25519PublicKey& key) {
  crypto_internal::EnsureSodium();
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool Ed25519Verify(const Ed25519PublicKey& public_key, std::string_view message,
                   const Ed25519Signature& sig) {
  crypto_internal::EnsureSodium();
  // libsodium's verification refuses small-order keys by itself but not keys
  // with a small-order component added to an honest one; the shared check
  // refuses those too, so that what the publisher accepts as a key and what
  // the verifier trusts are the same set.
  if (!Ed25519PublicKeyAcceptable(public_key)) return false;
  return crypto_sign_ed25519_verify_detached(sig.data(), Bytes(message), message.size(),
                                             public_key.data()) == 0;
}

Result<Ed25519Signature> Ed25519Sign(const Ed25519Seed& seed, std::string_view message) {
  const SecretKey key(seed);
  Ed25519Signature out{};
  // Cannot fail either; libsodium hashes the message in a stream, so its
  // length is not limited.
  (void)crypto_sign_ed25519_detached(out.data(), nullptr, Bytes(message), message.size(),
                                     key.bytes.data());
  return out;
}

Result<Ed25519PublicKey> Ed25519PublicKeyFromSeed(const Ed25519Seed& seed) {
  return SecretKey(seed).public_key;
}

}  // namespace kvt
