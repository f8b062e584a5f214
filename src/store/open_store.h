// OpenStore: the Source for a store as the user names it, a local folder or
// an HTTP(S) base URL. The bootstrapper and kvtstore check both open stores
// here, so both read a given store text the same way.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "store/http_client.h"
#include "store/http_source.h"
#include "store/rate_limit.h"
#include "store/source.h"

namespace kvt {

struct StoreOptions {
  // The settings of the HTTP client of a URL store (its User-Agent among
  // them); unused for a folder.
  HTTPClientOptions http{};
  // HTTPSource::flush_downloads of a URL store.
  bool flush_downloads = true;
  // HTTPSource::on_retry of a URL store.
  HTTPSource::RetryNotice on_retry{};
  // HTTPSource::rate_limit of a URL store, shared by every store opened
  // with it; absent: no cap. With a cap the client speaks HTTP/1.1 only
  // (HTTPClientOptions::http2), whose connections a capped reader slows.
  // A folder store is never capped.
  std::shared_ptr<RateLimit> rate_limit{};
};

// NewHTTPSource(store, options.http) when store starts with "http://" or
// "https://" (in any letter case); else a DirSource when store is an
// existing folder (a relative path is relative to the working folder); else
// NewHTTPSource with its errors ("invalid store URL ...", or the client's
// own).
Result<std::shared_ptr<Source>> OpenStore(std::string_view store, const StoreOptions& options);

}  // namespace kvt
