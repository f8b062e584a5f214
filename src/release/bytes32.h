// Bytes32: the 32-byte values of release metadata, read and written as the
// `h32` primitive: SHA-256 digests, Ed25519 public keys and key ids.
#pragma once

#include <array>
#include <cstdint>

namespace kvt {

using Bytes32 = std::array<uint8_t, 32>;

}  // namespace kvt
