/*
 * Hashes the buffer in one libgcrypt call, with no handle to manage.
 */
#include "crypto/md5.h"

#include <gcrypt.h>

#include <array>
#include <cstdint>

#include "base/hex.h"
#include "crypto/gcrypt_init.h"

namespace kvt {

std::string Md5Hex(std::string_view data) {
  crypto_internal::EnsureGcrypt();
  // The hash call takes no output size, so this must hold all 16 bytes.
  std::array<uint8_t, 16> digest{};
  gcry_md_hash_buffer(GCRY_MD_MD5, digest.data(), data.data(), data.size());
  return Hex(digest);
}

}  // namespace kvt
