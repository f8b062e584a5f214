/*
 * Points an Updater at a folder source, a state folder and an anchor, then runs one refresh with a
 * default Context.
 */
#include "testing/store_refresh.h"

#include "base/context.h"
#include "store/dir_source.h"

namespace kvt::test {

Result<Trusted> RefreshStoreFolder(const std::string& store, const std::string& state,
                                   const std::string& anchor) {
  DirSource folder(store);
  Updater u;
  u.store = &folder;
  u.dir = state;
  u.anchor = anchor;
  return u.Refresh(Context());
}

}  // namespace kvt::test
