// Ed25519 signatures, pure (RFC 8032: no pre-hashing, no context string).
// Verification decides every trust check of release metadata; signing and key
// derivation serve the store publisher and tests. All of it is libsodium's;
// these functions only fix the rules of which keys are trusted. All are pure
// and safe from any thread.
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

// True when key may be trusted at all: the canonical encoding (y < p) of a
// curve point of the prime-order subgroup other than the identity. That
// refuses the eight small-order points, which "verify" signatures made
// without any private key, and keys with a small-order component, which no
// honest key generation produces. The verifier and the publisher both refuse
// every key this refuses. Never aborts, whatever the bytes.
bool Ed25519PublicKeyAcceptable(const Ed25519PublicKey& key);

// True when sig is a valid signature of message by public_key. A key that
// Ed25519PublicKeyAcceptable refuses, a signature whose S half is not below
// the group order, or whose R half is a small-order point or not a canonical
// encoding, is simply invalid: this never fails in any other way and never
// aborts, whatever the bytes or the length of message.
bool Ed25519Verify(const Ed25519PublicKey& public_key, std::string_view message,
                   const Ed25519Signature& sig);

// The deterministic signature of message under the key with this seed. Never
// fails; the Result stays so that callers keep one shape for every signing
// path.
Result<Ed25519Signature> Ed25519Sign(const Ed25519Seed& seed, std::string_view message);

// The public key that belongs to seed. Never fails: every seed gives a key
// that Ed25519PublicKeyAcceptable accepts. The Result stays for the callers
// written when a rare seed could be refused.
Result<Ed25519PublicKey> Ed25519PublicKeyFromSeed(const Ed25519Seed& seed);

}  // namespace kvt
