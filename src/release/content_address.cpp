/*
 * Builds store-relative paths from the hex digits of a hash, without looking at any file.
 */
#include "release/content_address.h"

namespace kvt {

std::string MetaPath(const Bytes32& hash) { return "meta/" + Hex(hash) + ".kvtm"; }

std::string ObjectPath(const Bytes32& hash) {
  const std::string hex = Hex(hash);
  return "objects/" + hex.substr(0, 2) + "/" + hex;
}

}  // namespace kvt
