#include "platform/flush_files.h"

#include <algorithm>
#include <cstdint>

#include "base/context.h"
#include "base/worker_pool.h"

namespace kvt::platform {
namespace {

// Each flush mostly waits for the device, and the system merges the cache
// flushes of calls that wait at the same time into a few, so more threads
// than cores pay; past a handful the device is the limit.
constexpr int64_t kFlushWorkers = 8;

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
