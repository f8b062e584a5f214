/*
 * Hashes the lower-cased install root into a fixed-length group name.
 */
#include "install/player_group.h"

#include <span>

#include "base/hex.h"
#include "base/lower_case.h"
#include "crypto/sha256.h"

namespace kvt {

std::string PlayerGroupName(const InstallLayout& layout) {
  const Sha256Digest digest = Sha256Sum(LowerCase(layout.root()));
  // The first 16 of the digest's 32 bytes give 32 digits.
  return "Local\\kelvanto-player-" + Hex(std::span<const uint8_t>(digest.data(), 16));
}

}  // namespace kvt
