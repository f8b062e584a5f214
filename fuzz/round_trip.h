// Shared by the body-parser fuzz targets: whatever a parser accepts must
// write back (Bytes) and parse again to an equal record; anything else is a
// bug worth a crash report. (The bytes themselves may differ: ignored Exec
// bits, a repeated root role entry.)
#pragma once

#include <cstdlib>
#include <string_view>

namespace kvt::fuzz {

template <typename Record, typename Parse>
void CheckRoundTrip(std::string_view body, Parse parse) {
  auto parsed = parse(body);
  if (!parsed) return;
  auto written = parsed->Bytes();
  if (!written) std::abort();
  auto again = parse(*written);
  if (!again || !(*again == *parsed)) std::abort();
}

}  // namespace kvt::fuzz
