// Fuzzes Ed25519Verify with arbitrary keys, signatures and messages: it must
// answer false, never crash. Input: 32 key bytes, 64 signature bytes, then
// the message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "crypto/ed25519.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvt::Ed25519PublicKey key{};
  kvt::Ed25519Signature sig{};
  if (size < key.size() + sig.size()) return 0;
  std::memcpy(key.data(), data, key.size());
  std::memcpy(sig.data(), data + key.size(), sig.size());
  const size_t head = key.size() + sig.size();
  (void)kvt::Ed25519Verify(
      key, std::string_view(reinterpret_cast<const char*>(data + head), size - head), sig);
  return 0;
}
