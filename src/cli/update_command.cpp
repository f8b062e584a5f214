#include "cli/commands.h"
#include "cli/install_lock.h"
#include "cli/outcome.h"
#include "cli/self_update_steps.h"

namespace kvt::cli {

int UpdateCommand(Session& s) {
  auto lock = LockInstall(s);
  if (!lock) return ReportFailure(*s.reporter, lock.error());
  const std::function<Result<UpdateResult>()> update = [&] { return s.installer.Update(s.interrupt_ctx); };
  const auto result = WithWait<UpdateResult>(s.interrupt_ctx, s.options.wait, update);
  if (!result) return ReportFailure(*s.reporter, result.error());
  s.console->err(ResultLine(*result));
  StageAfterUpdate(s);
  return 0;
}

}  // namespace kvt::cli
