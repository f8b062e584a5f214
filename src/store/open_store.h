// OpenStore: the Source for a store as the user names it, a local folder or
// an HTTP(S) base URL. The bootstrapper and kvtstore check both open stores
// here, so both read a given store text the same way.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "store/http_client.h"
#include "store/http_source.h"
#include "store/rate_limit.h"
#include "store/source.h"

namespace kvt {

// A URL store with another copy of the store behind it (a MirrorSource's
// every copy but the last) is given up on soon, so that the next copy is
// asked before the user gives up waiting: one retry after half a second,
// and 10 s rather than a minute of grace for a download attempt and for a
// metadata read, so a copy that does not connect, or hardly moves, is left
// within seconds. The last copy keeps the usual policy: a run with a single
// store behaves exactly as before.
inline constexpr int kFailoverRetries = 1;
inline constexpr std::chrono::milliseconds kFailoverBackoff{500};
inline constexpr std::chrono::seconds kFailoverGrace{10};

struct StoreOptions {
  // The settings of the HTTP client of a URL store (its User-Agent among
  // them); unused for a folder.
  HTTPClientOptions http{};
  // HTTPSource::flush_downloads of a URL store.
  bool flush_downloads = true;
  // HTTPSource::on_retry of a URL store.
  HTTPSource::RetryNotice on_retry{};
  // Another copy of the store stands behind this one: a URL store gets the
  // kFailover retries and graces.
  bool failover = false;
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

// A mirror of a store: as OpenStore, except that text without a scheme
// ("://") is a folder whether or not it exists now (a share that is not
// mounted, a stick that is not plugged in), which then lacks every file.
Result<std::shared_ptr<Source>> OpenMirror(std::string_view mirror, const StoreOptions& options);

}  // namespace kvt
