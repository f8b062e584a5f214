// Fuzzes ParseEngine with arbitrary bodies: no crash, no leak, and every
// accepted body round-trips through Engine::Bytes and answers its lookups.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release/engine.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  kvt::fuzz::CheckRoundTrip<kvt::Engine>(body,
                                         [](std::string_view b) { return kvt::ParseEngine(b); });
  const auto engine = kvt::ParseEngine(body);
  if (!engine) return 0;
  for (const kvt::Component& c : engine->components) {
    if (engine->FindComponent(c.name) == nullptr) std::abort();
    if (!c.entry.empty() && c.Find(c.entry) == nullptr) std::abort();
  }
  return 0;
}
