/*
 * Updates the engine under the install lock, then stages a newer bootstrapper before the lock is
 * released.
 */
#include "cli/commands.h"
#include "cli/install_lock.h"
#include "cli/self_update_steps.h"

namespace kvt::cli {

int UpdateCommand(Session& s) {
  return WithInstallLockAndWait(
      s, [&] { return s.MakeInstaller().Update(s.interrupt_ctx); },
      [&](const UpdateResult&) {
        StageAfterUpdate(s);
        return 0;
      });
}

}  // namespace kvt::cli
