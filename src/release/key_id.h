// KeyID: how metadata names a signing key: the SHA-256 digest of its 32-byte
// Ed25519 public key. Pure; safe from any thread.
#pragma once

#include "release/bytes32.h"

namespace kvt {

Bytes32 KeyID(const Bytes32& public_key);

}  // namespace kvt
