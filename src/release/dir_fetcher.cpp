/*
 * Reads one file from a local folder and sorts the outcome into found, not found or error.
 */
#include "release/dir_fetcher.h"

#include "base/format.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace kvt {

Result<Fetched> dirFetcher::Fetch(const Context&, std::string_view rel_path, int64_t max_bytes) {
  auto data = platform::ReadFile(platform::JoinPath({dir, platform::FromSlash(rel_path)}));
  if (!data) {
    if (Is(data.error(), ErrorKind::kNotFound)) return Fetched{};
    return Fail(std::move(data).error());
  }
  // Compared as signed numbers: converted to unsigned, a negative max_bytes would become a huge
  // limit. A file of exactly max_bytes passes.
  if (static_cast<int64_t>(data->size()) > max_bytes) {
    return Fail(Errorf("%s exceeds %d bytes", rel_path, max_bytes));
  }
  return Fetched{.found = true, .data = std::move(*data)};
}

}  // namespace kvt
