// Fuzzes ParseSnapshot with arbitrary bodies: no crash, no leak, and every
// accepted body round-trips through Snapshot::Bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "release/snapshot.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  kvt::fuzz::CheckRoundTrip<kvt::Snapshot>(
      body, [](std::string_view b) { return kvt::ParseSnapshot(b); });
  return 0;
}
