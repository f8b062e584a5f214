#include "store/open_store.h"

#include "base/format.h"
#include "base/lower_case.h"
#include "platform/fs.h"
#include "store/dir_source.h"
#include "store/http_source.h"

namespace kvt {

namespace {

// Whether store names an HTTP(S) URL by its scheme, which URL syntax lets
// any letter case spell.
bool HasHTTPScheme(std::string_view store) {
  const std::string head = LowerCase(store.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

}  // namespace

Result<std::shared_ptr<Source>> OpenStore(std::string_view store, const StoreOptions& options) {
  // A URL stays a URL even when a folder of that relative name happens to
  // exist in the working folder ("https:/host/s").
  if (!HasHTTPScheme(store) && platform::IsDir(store)) return std::make_shared<DirSource>(std::string(store));
  HTTPClientOptions client_options = options.http;
  if (options.rate_limit) {
    client_options.http2 = false;
    client_options.paced_reads = true;
  }
  auto made = NewHTTPSource(store, client_options);
  if (!made && store.find("://") == std::string_view::npos) {
    // Text without a scheme was meant as a folder.
    return Fail(Errorf("%s: the store folder %q does not exist", made.error().text(), store));
  }
  TRY_ASSIGN(std::shared_ptr<HTTPSource> http, std::move(made));
  http->flush_downloads = options.flush_downloads;
  http->on_retry = options.on_retry;
  if (options.failover) {
    http->retries = kFailoverRetries;
    http->backoff = kFailoverBackoff;
    http->rate_grace = kFailoverGrace;
    http->fetch_grace = kFailoverGrace;
  }
  http->rate_limit = options.rate_limit;
  return std::shared_ptr<Source>(std::move(http));
}

Result<std::shared_ptr<Source>> OpenMirror(std::string_view mirror, const StoreOptions& options) {
  if (!HasHTTPScheme(mirror) && mirror.find("://") == std::string_view::npos) {
    return std::make_shared<DirSource>(std::string(mirror));
  }
  return OpenStore(mirror, options);
}

}  // namespace kvt
