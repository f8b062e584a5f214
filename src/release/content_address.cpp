#include "release/content_address.h"

namespace kvt {

std::string Hex(const Bytes32& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const uint8_t b : hash) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string MetaPath(const Bytes32& hash) { return "meta/" + Hex(hash) + ".kvtm"; }

std::string ObjectPath(const Bytes32& hash) {
  const std::string hex = Hex(hash);
  return "objects/" + hex.substr(0, 2) + "/" + hex;
}

}  // namespace kvt
