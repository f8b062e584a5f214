// Internal to kvt_crypto: the one-time set-up of libsodium that must precede
// any other call into it. Safe from any thread; cheap after the first call.
#pragma once

namespace kvt::crypto_internal {

// Initialises libsodium exactly once per process.
void EnsureSodium();

}  // namespace kvt::crypto_internal
