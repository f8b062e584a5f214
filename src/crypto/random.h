// Cryptographically strong random bytes, for key generation, device ids and
// launch nonces. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kvt {

// Fills out from the system's strong random source (getrandom on Linux,
// RtlGenRandom on Windows, through libsodium). Cannot fail: libsodium
// terminates the process rather than hand out weak randomness.
void RandomBytes(std::span<uint8_t> out);

}  // namespace kvt
