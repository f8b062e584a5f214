// Fuzzes ParseSigned, then RequireThreshold against a fixed root whose keys
// are real, so envelopes that name those keys reach signature verification.
// The first input byte picks the role asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release/envelope.h"
#include "release/root.h"
#include "release/signatures.h"
#include "release/signer.h"
#include "round_trip.h"

namespace {

const kvt::Root& FixedRoot() {
  static const kvt::Root kRoot = [] {
    kvt::Root r;
    for (uint8_t n = 1; n <= 3; ++n) {
      kvt::Ed25519Seed seed;
      seed.fill(n);
      const auto key = kvt::SigningKey::FromSeed(seed);
      if (!key) std::abort();
      r.keys.push_back(key->public_key);
      for (uint8_t role = 1; role <= 5; ++role) {
        auto& rk = r.roles[static_cast<kvt::Role>(role)];
        rk.threshold = 1;
        rk.key_ids.push_back(key->key_id);
      }
    }
    return r;
  }();
  return kRoot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto role = static_cast<kvt::Role>(data[0] % 6);
  const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto s = kvt::ParseSigned(file, role);
  if (!s) return 0;
  const auto written = s->Bytes();
  if (!written) std::abort();
  // Only the reserved bytes 6 and 7 may differ from the input.
  if (written->size() != file.size() || written->substr(0, 6) != file.substr(0, 6) ||
      written->substr(8) != file.substr(8)) {
    std::abort();
  }
  (void)kvt::RequireThreshold(*s, FixedRoot(), role);
  return 0;
}
