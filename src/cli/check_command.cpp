// check: whether an update is available, and what it would download.
#include "cli/commands.h"
#include "cli/install_lock.h"

namespace kvt::cli {

int CheckCommand(Session& s) {
  // Under the install lock, as verify: the refresh saves trusted copies in
  // the state folder, and an update at work would show its staging folder
  // half filled. A check asked during an update waits for it and then
  // tells what is left to do.
  return WithInstallLock(
      s, [&] { return s.MakeInstaller().Check(s.interrupt_ctx); },
      [&](const CheckResult& result) {
        s.console->err(CheckResultLine(result));
        return 0;
      });
}

}  // namespace kvt::cli
