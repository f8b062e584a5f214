/*
 * Hashes the raw bytes of the key, with no prefix or encoding around them.
 */
#include "release/key_id.h"

#include <string_view>

#include "crypto/sha256.h"

namespace kvt {

Bytes32 KeyID(const Bytes32& public_key) {
  return Sha256Sum(
      std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
}

}  // namespace kvt
