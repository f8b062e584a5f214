#include "store/open_store.h"

#include "platform/fs.h"
#include "store/dir_source.h"
#include "store/http_source.h"

namespace kvt {

Result<std::shared_ptr<Source>> OpenStore(std::string_view store, const StoreOptions& options) {
  if (platform::IsDir(store)) return std::make_shared<DirSource>(std::string(store));
  TRY_ASSIGN(std::shared_ptr<HTTPSource> http, NewHTTPSource(store, options.http));
  http->flush_downloads = options.flush_downloads;
  return std::shared_ptr<Source>(std::move(http));
}

}  // namespace kvt
