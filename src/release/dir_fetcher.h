// dirFetcher: the Fetcher of an engine store kept in a local folder. The
// store's own folder source reads metadata the same way, so both agree on
// every store folder.
//
// A plain value holding the folder's path; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "release/fetcher.h"

namespace kvt {

class dirFetcher final : public Fetcher {
 public:
  explicit dirFetcher(std::string dir) : dir(std::move(dir)) {}

  // The store's folder.
  std::string dir;

  // Reads dir/rel_path whole (rel_path's "/" turned into the platform's
  // separator). A file that does not exist is found false without error; any
  // other read failure is returned. A file longer than max_bytes fails with
  // the plain error "<rel_path> exceeds <max_bytes> bytes" and no data; the
  // whole file is read before its length is compared. ctx is not consulted.
  Result<Fetched> Fetch(const Context& ctx, std::string_view rel_path, int64_t max_bytes) override;
};

}  // namespace kvt
