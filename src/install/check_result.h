// CheckResult: what an update would do now, as a check finds out without
// doing any of it; the driver prints it as the check's "result" line. Not
// stored.
#pragma once

#include <cstdint>
#include <string>

namespace kvt {

struct CheckResult {
  uint32_t version = 0;  // the release an update would install: the newest, unless one is held back
  std::string build_id;
  bool update_available = false;   // an update would bring files in (also to mend a lost file)
  uint32_t installed_version = 0;  // 0: nothing is installed
  int64_t files = 0;               // of the component
  int64_t reused = 0;          // files an update would take locally: all of them when up to date
  int64_t download_files = 0;  // files it would fetch from the store
  // Bytes it would fetch: each object once, a patch's bytes for a file that
  // would come as a patch, less what partial downloads of an earlier run
  // already hold.
  int64_t download_bytes = 0;
  int64_t patched = 0;    // of download_files, those that would come as patches
  std::string held_back;  // "rollout" or "hold" when the newest release is kept away; else empty
  uint32_t held_version = 0;  // with held_back: the newest signed version, not taken
};

}  // namespace kvt
