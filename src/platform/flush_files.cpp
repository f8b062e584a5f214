#include "platform/flush_files.h"

#include <algorithm>
#include <cstdint>

#include "base/context.h"
#include "base/worker_pool.h"

namespace kvt::platform {
namespace {

// Each flush mostly waits for the device, and the system merges the cache
// flushes of calls that wait at the same time into one, so threads well
// beyond the cores pay: on a virtual disk, 80,000 small files took about
// 1.0 s to flush on 32 threads and 0.5-0.6 s on 64 or 128, no less on more.
constexpr int64_t kFlushWorkers = 64;

}  // namespace

Status FlushFiles(std::span<const std::string> files, std::span<const std::string> folders) {
  const size_t count = files.size() + folders.size();
  return ForEachIndex(Context(), count,
                      std::min<int64_t>(kFlushWorkers, static_cast<int64_t>(count)), [&](size_t i) {
                        return i < files.size() ? FlushFileData(files[i])
                                                : FlushFolder(folders[i - files.size()]);
                      });
}

}  // namespace kvt::platform
