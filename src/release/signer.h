// Signing metadata: what the store publisher (and tests) use to turn a body
// into a signed envelope that RequireThreshold accepts. The bootstrapper
// itself never signs. Pure functions, safe from any thread.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "crypto/ed25519.h"
#include "release/bytes32.h"
#include "release/envelope.h"
#include "release/role.h"

namespace kvt {

// A private signing key: its seed, public key and key id.
struct SigningKey {
  Ed25519Seed seed{};
  Bytes32 public_key{};
  Bytes32 key_id{};

  // Derives the public key and key id. Every seed gives a usable key today;
  // the Result is Ed25519PublicKeyFromSeed's.
  static Result<SigningKey> FromSeed(const Ed25519Seed& seed);
};

// An envelope of role around body, signed by each key in order (one
// signature per key, so listing a key twice signs twice).
Result<Signed> SignEnvelope(Role role, std::string body, std::span<const SigningKey> keys);

}  // namespace kvt
