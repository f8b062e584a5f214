#include "publish/store_writer.h"

#include "base/format.h"

namespace kvt::publish {

Result<std::string> RequireLocalPath(const StoreWriter& store, std::string_view rel,
                                     std::string_view what) {
  if (auto path = store.LocalPath(rel)) return *path;
  return Fail(Errorf("%s: %s needs a store in a local folder", store.Name(), what));
}

}  // namespace kvt::publish
