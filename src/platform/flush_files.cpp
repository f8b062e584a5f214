#include "platform/flush_files.h"

#include <algorithm>
#include <cstdint>

#include "base/context.h"
#include "base/worker_pool.h"

namespace kvt::platform {
namespace {

// Each flush mostly waits for the device, and the system merges the cache
// flushes of calls that wait at the same time into one, so threads well
// beyond the cores pay: on a virtual disk, 20,000 small files flushed on 32
// threads took about 80 ms less than on 16, and on 64 or 128 only a
// little less again.
constexpr int64_t kFlushWorkers = 32;

}  // namespace

Status FlushFiles(std::span<const std::string> files, std::span<const std::string> folders) {
  const size_t count = files.size() + folders.size();
  return ForEachIndex(Context(), count, std::min<int64_t>(kFlushWorkers, static_cast<int64_t>(count)),
                      [&](size_t i) {
                        return i < files.size() ? FlushFileData(files[i])
                                                : FlushFolder(folders[i - files.size()]);
                      });
}

}  // namespace kvt::platform
