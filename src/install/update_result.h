// UpdateResult: the outcome of an update or a repair, which the driver prints
// as the "result" line. Not stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kvt {

struct UpdateResult {
  uint32_t version = 0;
  std::string build_id;
  bool up_to_date = false;  // nothing had to be assembled or repaired
  int64_t files = 0;
  int64_t reused = 0;
  int64_t downloaded = 0;
  int64_t downloaded_bytes = 0;
  int64_t patched = 0;  // of the downloaded files, those made from a local copy by a patch
  std::vector<std::string> repaired;  // "path (reason)" per repaired file
  std::chrono::nanoseconds duration{0};
};

}  // namespace kvt
