/*
 * Holds what StoreWriter can do without knowing the kind of store: a listing that fails unless
 * overridden, the local folder check and the test for temporary names.
 */
#include "publish/store_writer.h"

#include "base/format.h"
#include "platform/temp_name.h"

namespace kvt::publish {

Result<std::vector<StoreFile>> StoreWriter::ListFiles(std::string_view) {
  return Fail(Errorf("%s: this store cannot list its files", Name()));
}

Result<std::string> RequireLocalPath(const StoreWriter& store, std::string_view rel,
                                     std::string_view what) {
  if (auto path = store.LocalPath(rel)) return *path;
  return Fail(Errorf("%s: %s needs a store in a local folder", store.Name(), what));
}

bool IsLeftoverName(std::string_view name) {
  // The first form needs both its ends to match, an incoming object only its start.
  return (name.starts_with(platform::kTempNamePrefix) && name.ends_with(platform::kTempNameSuffix)) ||
         name.starts_with(kIncomingPrefix);
}

}  // namespace kvt::publish
