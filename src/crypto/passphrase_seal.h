// Sealing a small secret under a passphrase: scrypt (RFC 7914) turns the
// passphrase and a random salt into a 256-bit key, and AES-256-GCM encrypts
// the secret and authenticates it together with associated data the caller
// keeps in clear. The store publisher keeps private key seeds at rest this
// way. Pure functions apart from drawing salt and nonce; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kvt {

// The cost of scrypt: N = 2^log2_n, block size r, parallelism p. The memory
// scrypt needs is 128 * r * N bytes (64 MiB for the default).
struct ScryptCost {
  uint32_t log2_n = 16;
  uint32_t r = 8;
  uint32_t p = 1;
};

inline constexpr size_t kSealSaltSize = 16;
inline constexpr size_t kSealNonceSize = 12;
inline constexpr size_t kSealTagSize = 16;

// Whether cost is one Scrypt can compute: r = 8 (the only block size the
// underlying library offers), 1 <= log2_n <= 30, 1 <= p <= 16.
bool ScryptCostSupported(const ScryptCost& cost);

// The scrypt key of passphrase and salt, out.size() bytes long. Fails for a
// cost ScryptCostSupported refuses or when memory runs out.
Status Scrypt(std::string_view passphrase, std::span<const uint8_t> salt, const ScryptCost& cost,
              std::span<uint8_t> out);

// A secret sealed by SealWithPassphrase; everything here may be stored in
// clear beside the associated data.
struct Sealed {
  std::array<uint8_t, kSealSaltSize> salt{};
  std::array<uint8_t, kSealNonceSize> nonce{};
  // The encrypted secret (as long as the secret) followed by the tag.
  std::vector<uint8_t> box;
};

// Seals secret under passphrase with a fresh random salt and nonce; the
// associated data is authenticated but not encrypted, and must be given
// unchanged to OpenWithPassphrase.
Result<Sealed> SealWithPassphrase(std::string_view passphrase, const ScryptCost& cost,
                                  std::string_view associated, std::span<const uint8_t> secret);

// Recovers the secret into out, which must be exactly box.size() - 16 bytes.
// A wrong passphrase and any change to the salt, nonce, box or associated
// data look the same: a plain error "wrong passphrase (or damaged data)",
// and out is left zeroed.
Status OpenWithPassphrase(std::string_view passphrase, const ScryptCost& cost,
                          std::string_view associated, const Sealed& sealed,
                          std::span<uint8_t> out);

// Overwrites memory that held a secret, in a way the compiler cannot drop
// as a dead store.
void WipeSecret(void* data, size_t size);

}  // namespace kvt
