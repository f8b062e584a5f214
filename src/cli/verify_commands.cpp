// verify, repair and rollback.
#include "base/format.h"
#include "cli/commands.h"
#include "cli/install_lock.h"
#include "cli/outcome.h"

namespace kvt::cli {

int VerifyCommand(Session& s) {
  // The refresh saves trusted copies in the state folder: a writer too.
  auto lock = LockInstall(s);
  if (!lock) return ReportFailure(*s.reporter, lock.error());
  const auto verified = s.installer.Verify(s.interrupt_ctx);
  if (!verified) return ReportFailure(*s.reporter, verified.error());
  for (const BadFile& bad : verified->bad) s.console->out(Sprintf("BAD %s (%s)\n", bad.Path, bad.Reason));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now() - s.store_ready)
                      .count();
  const double seconds = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  s.console->out(Sprintf("verified %d files of engine v%d in %s: %d bad (%.1fs)\n",
                         verified->component.files.size(), verified->current.Version,
                         verified->current.Dir, verified->bad.size(), seconds));
  if (!verified->bad.empty()) {
    s.reporter->Phase("done", Sprintf("%d bad files", verified->bad.size()));
    return 1;
  }
  s.reporter->Phase("done", "all files verified");
  return 0;
}

int RepairCommand(Session& s) {
  auto lock = LockInstall(s);
  if (!lock) return ReportFailure(*s.reporter, lock.error());
  const std::function<Result<UpdateResult>()> repair = [&] { return s.installer.Repair(s.interrupt_ctx); };
  const auto result = WithWait<UpdateResult>(s.interrupt_ctx, s.options.wait, repair);
  if (!result) return ReportFailure(*s.reporter, result.error());
  s.console->err(ResultLine(*result));
  for (const std::string& entry : result->Repaired) s.console->out("REPAIRED " + entry + "\n");
  return 0;
}

int RollbackCommand(Session& s) {
  auto lock = LockInstall(s);
  if (!lock) return ReportFailure(*s.reporter, lock.error());
  const auto record = s.installer.Rollback();
  if (!record) return ReportFailure(*s.reporter, record.error());
  s.reporter->Phase("done", Sprintf("rolled back to engine v%d (%s)", record->Version, record->Dir));
  return 0;
}

}  // namespace kvt::cli
