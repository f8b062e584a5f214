// Windows: flushing a whole volume (FlushFileBuffers on the volume handle)
// needs administrator rights, which the bootstrapper does not have, so each
// file is flushed as it is written instead.
#include "platform/flush_fs.h"

namespace kvt::platform {

bool CanFlushFileSystem() { return false; }

Status FlushFileSystem(std::string_view path) {
  return Fail(std::string("flushing the file system of ") + std::string(path) +
              " is not supported on this system");
}

}  // namespace kvt::platform
