// Internal to kvt_crypto: the one-time set-up of libgcrypt that must precede
// any other call into it. Safe from any thread; cheap after the first call.
#pragma once

namespace kvt::crypto_internal {

// Initialises libgcrypt exactly once per process.
void EnsureGcrypt();

}  // namespace kvt::crypto_internal
