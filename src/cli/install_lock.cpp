#include "cli/install_lock.h"

#include "platform/fs.h"

namespace kvt::cli {

Result<std::unique_ptr<platform::FileLock>> LockInstall(Session& s) {
  TRY(platform::MakeDirs(s.layout.StateDir()));
  return platform::FileLock::Acquire(s.layout.LockFile(), s.interrupt_ctx, [&s] {
    s.console->err("another bootstrapper is working in this install folder; waiting for it to finish\n");
  });
}

}  // namespace kvt::cli
