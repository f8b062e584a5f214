#include "crypto/sodium_init.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace kvt::crypto_internal {

void EnsureSodium() {
  // sodium_init picks the fastest implementations for this CPU and opens the
  // system's random source. It only fails when that source is unusable, and
  // a process that cannot draw keys or nonces has nothing safe left to do.
  static const bool kReady = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)kReady;
}

}  // namespace kvt::crypto_internal
