// verify, repair and rollback.
#include "base/format.h"
#include "cli/commands.h"
#include "cli/install_lock.h"

namespace kvt::cli {

int VerifyCommand(Session& s) {
  // The refresh saves trusted copies in the state folder: a writer too.
  return WithInstallLock(
      s, [&] { return s.MakeInstaller().Verify(s.interrupt_ctx); },
      [&](const Verified& verified) {
        for (const BadFile& bad : verified.bad) s.console->out(Sprintf("BAD %s (%s)\n", bad.path, bad.reason));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now() - s.store_ready)
                            .count();
        const double seconds =
            static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
        s.console->out(Sprintf("verified %d files of engine v%d in %s: %d bad (%.1fs)\n",
                               verified.component.files.size(), verified.current.version,
                               verified.current.dir, verified.bad.size(), seconds));
        if (!verified.bad.empty()) {
          s.reporter->Phase("done", Sprintf("%d bad files", verified.bad.size()));
          return 1;
        }
        s.reporter->Phase("done", "all files verified");
        return 0;
      });
}

int RepairCommand(Session& s) {
  return WithInstallLockAndWait(
      s, [&] { return s.MakeInstaller().Repair(s.interrupt_ctx); },
      [&](const UpdateResult& result) {
        for (const std::string& entry : result.repaired) s.console->out("REPAIRED " + entry + "\n");
        return 0;
      });
}

int RollbackCommand(Session& s) {
  return WithInstallLock(
      s, [&] { return s.MakeInstaller().Rollback(); },
      [&](const Current& record) {
        s.reporter->Phase("done", Sprintf("rolled back to engine v%d (%s)", record.version, record.dir));
        return 0;
      });
}

}  // namespace kvt::cli
