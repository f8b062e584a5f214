// Fuzzes the reading of current.json, the install folder's own record, which
// anything with write access to the folder could have changed: no crash, and
// every record accepted has a safe version folder and writes back to JSON
// that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "install/current.h"
#include "release/safe_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cur = kvt::ParseCurrent(text);
  if (!cur) return 0;
  if (!kvt::SafeRelPath(cur->dir)) std::abort();
  const auto again = kvt::ParseCurrent(kvt::CurrentJSON(*cur, 2));
  // Invalid UTF-8 in a text member is written back as U+FFFD, so only the
  // version folder (checked as a safe path) is sure to read back equal.
  if (!again || again->version != cur->version || again->dir != cur->dir) std::abort();
  return 0;
}
