// The Windows build pushes nowhere: its HTTP is WinHTTP's, which has no
// request signing of this kind, and stores are published from Linux.
#include "base/format.h"
#include "publish/bucket_store.h"

namespace kvt::publish {

Result<std::unique_ptr<StoreWriter>> OpenBucket(BucketOptions options) {
  return Fail(
      Errorf("%s: this build of kvtstore cannot upload to a bucket; push from the Linux build",
             options.address.Name()));
}

}  // namespace kvt::publish
