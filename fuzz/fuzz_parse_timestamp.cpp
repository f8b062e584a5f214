// Fuzzes ParseTimestamp with arbitrary bodies: no crash, no leak, and every
// accepted body round-trips through Timestamp::Bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "release/timestamp.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  kvt::fuzz::CheckRoundTrip<kvt::Timestamp>(
      body, [](std::string_view b) { return kvt::ParseTimestamp(b); });
  return 0;
}
