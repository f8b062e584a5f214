#include "crypto/random.h"

#include <gcrypt.h>

#include "crypto/gcrypt_init.h"

namespace kvt {

void RandomBytes(std::span<uint8_t> out) {
  crypto_internal::EnsureGcrypt();
  if (!out.empty()) gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

}  // namespace kvt
