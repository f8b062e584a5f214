// UpdateResult: the outcome of an update or a repair, which the driver prints
// as the "result" line. Not stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kvt {

struct UpdateResult {
  uint32_t Version = 0;
  std::string BuildID;
  bool UpToDate = false;  // nothing had to be assembled or repaired
  int64_t Files = 0;
  int64_t Reused = 0;
  int64_t Downloaded = 0;
  int64_t DownloadedBytes = 0;
  std::vector<std::string> Repaired;  // "path (reason)" per repaired file
  std::chrono::nanoseconds Duration{0};
};

}  // namespace kvt
