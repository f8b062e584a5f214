/*
 * Derives a key's public half and id from its seed, and signs a body with a list of keys. The
 * first signing failure abandons the whole envelope, so no partly signed one is returned.
 */
#include "release/signer.h"

#include "release/key_id.h"
#include "release/signatures.h"

namespace kvt {

Result<SigningKey> SigningKey::FromSeed(const Ed25519Seed& seed) {
  SigningKey key;
  key.seed = seed;
  TRY_ASSIGN(key.public_key, Ed25519PublicKeyFromSeed(seed));
  key.key_id = KeyID(key.public_key);
  return key;
}

Result<Signed> SignEnvelope(Role role, std::string body, std::span<const SigningKey> keys) {
  Signed s;
  s.role = role;
  s.body = std::move(body);
  // Must read s.body, as body has just been moved from.
  const std::string msg = SigningMessage(role, s.body);
  for (const SigningKey& key : keys) {
    TRY_ASSIGN(const Ed25519Signature sig, Ed25519Sign(key.seed, msg));
    s.sigs.push_back(Signature{key.key_id, sig});
  }
  return s;
}

}  // namespace kvt
