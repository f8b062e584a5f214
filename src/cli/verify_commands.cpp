// verify, repair and rollback.
#include "base/format.h"
#include "cli/commands.h"
#include "cli/install_lock.h"

namespace kvt::cli {
namespace {

// Verify compares the recorded folder with the newest signed list. When the
// recorded version is another one (after a rollback, or an update stopped
// before its swap), its files are told apart from damage, with the way to
// the signed version; empty when the versions agree.
std::string OtherVersionNote(const Verified& verified) {
  const uint32_t installed = verified.current.version;
  const uint32_t newest = verified.signed_version;
  if (installed == newest) return "";
  const std::string how = Sprintf("run `bootstrap update` to install v%d (`bootstrap repair` does the same)\n", newest);
  if (verified.bad.empty()) {
    return Sprintf("engine v%d is installed, not the newest signed version v%d, whose files it matches; ", installed,
                   newest) +
           how;
  }
  return Sprintf("engine v%d is installed, not the newest signed version v%d: the files above differ from v%d, "
                 "which does not make them damaged\n",
                 installed, newest, newest) +
         how;
}

}  // namespace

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
        const std::string note = OtherVersionNote(verified);
        if (!note.empty()) s.console->out(note);
        if (!verified.bad.empty()) {
          s.reporter->Phase("done", note.empty() ? Sprintf("%d bad files", verified.bad.size())
                                                 : Sprintf("%d files differ from the newest signed version v%d",
                                                           verified.bad.size(), verified.signed_version));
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
        const std::string held = s.install.hold && record.previous
                                     ? Sprintf("; held until a release newer than v%d is published",
                                               record.previous->version)
                                     : std::string();
        s.reporter->Phase("done", Sprintf("rolled back to engine v%d (%s)%s", record.version, record.dir, held));
        return 0;
      });
}

}  // namespace kvt::cli
