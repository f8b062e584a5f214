/*
 * Fills the caller's span from libsodium, running the library's set-up first.
 */
#include "crypto/random.h"

#include <sodium.h>

#include "crypto/sodium_init.h"

namespace kvt {

void RandomBytes(std::span<uint8_t> out) {
  crypto_internal::EnsureSodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace kvt
