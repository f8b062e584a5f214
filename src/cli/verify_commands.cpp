// verify, repair and rollback.
#include "base/format.h"
#include "cli/commands.h"
#include "cli/install_lock.h"

namespace kvt::cli {

int VerifyCommand(Session& s) {
  // The refresh saves trusted copies in the state folder: a writer too.
  return WithInstallLock(
      s, [&] { return s.installer().Verify(s.interrupt_ctx); },
      [&](const auto& verified) {
        for (const BadFile& bad : verified.bad) s.console->out(Sprintf("BAD %s (%s)\n", bad.Path, bad.Reason));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now() - s.store_ready)
                            .count();
        const double seconds =
            static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
        s.console->out(Sprintf("verified %d files of engine v%d in %s: %d bad (%.1fs)\n",
                               verified.component.files.size(), verified.current.Version,
                               verified.current.Dir, verified.bad.size(), seconds));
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
      s, [&] { return s.installer().Repair(s.interrupt_ctx); },
      [&](const UpdateResult& result) {
        for (const std::string& entry : result.Repaired) s.console->out("REPAIRED " + entry + "\n");
        return 0;
      });
}

int RollbackCommand(Session& s) {
  return WithInstallLock(
      s, [&] { return s.installer().Rollback(); },
      [&](const auto& record) {
        s.reporter->Phase("done", Sprintf("rolled back to engine v%d (%s)", record.Version, record.Dir));
        return 0;
      });
}

}  // namespace kvt::cli
