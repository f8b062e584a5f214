// Ed25519 signatures, pure (RFC 8032: no pre-hashing, no context string).
// Verification decides every trust check of release metadata; signing and key
// derivation serve the store publisher and tests. All functions are pure and
// safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kvt {

using Ed25519PublicKey = std::array<uint8_t, 32>;
// The 32-byte private seed of RFC 8032 (the "secret key" of its test vectors).
using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;

// True when key may be trusted at all: the canonical encoding of a curve
// point that is not of small order (eight times it is not the identity) and
// whose coordinates are at least 2^224 (the underlying library cannot handle
// shorter ones safely). A small-order key "verifies" signatures made without
// any private key, so the verifier and the publisher both refuse every key
// this refuses. Never aborts, whatever the bytes.
bool Ed25519PublicKeyAcceptable(const Ed25519PublicKey& key);

// True when sig is a valid signature of message by public_key. A key that
// Ed25519PublicKeyAcceptable refuses, or a signature whose S half is not
// below the group order, is simply invalid: this never fails in any other
// way and never aborts, whatever the bytes.
bool Ed25519Verify(const Ed25519PublicKey& public_key, std::string_view message,
                   const Ed25519Signature& sig);

// The deterministic signature of message under the key with this seed.
Result<Ed25519Signature> Ed25519Sign(const Ed25519Seed& seed, std::string_view message);

// The public key that belongs to seed. Fails for the rare seed (odds near
// 2^-30) whose key Ed25519PublicKeyAcceptable refuses; draw another seed
// then.
Result<Ed25519PublicKey> Ed25519PublicKeyFromSeed(const Ed25519Seed& seed);

}  // namespace kvt
