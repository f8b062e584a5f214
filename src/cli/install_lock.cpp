#include "cli/install_lock.h"

#include <optional>

#include "platform/fs.h"

namespace kvt::cli {

Result<std::unique_ptr<platform::FileLock>> LockInstall(Session& s) {
  // The lock file lies in this folder, which a first run may not have yet.
  TRY(platform::MakeDirs(s.layout.StateDir()));
  return platform::FileLock::Acquire(s.layout.LockFile(), s.interrupt_ctx, [&s] {
    s.console->err("another bootstrapper is working in this install folder; waiting for it to finish\n");
  });
}

int WithInstallLockAndWait(Session& s, const std::function<Result<UpdateResult>()>& op,
                           const std::function<int(const UpdateResult&)>& done) {
  return WithInstallLock(
      s, [&] { return WithWait<UpdateResult>(s.interrupt_ctx, s.options.wait, op); },
      [&](const UpdateResult& result) {
        // Printed before done, so the result line precedes whatever done prints.
        s.console->err(ResultLine(result));
        return done(result);
      });
}

int WithInstallLockAndWait(Session& s, const std::function<Result<UpdateResult>()>& op,
                           const std::function<int(const UpdateResult&)>& done,
                           const std::function<int(const Error&)>& failed) {
  std::optional<Error> failure;
  const int code = [&] {
    const auto lock = LockInstall(s);
    if (!lock) {
      failure = lock.error();
      return 0;
    }
    const auto result = WithWait<UpdateResult>(s.interrupt_ctx, s.options.wait, op);
    if (!result) {
      failure = result.error();
      return 0;
    }
    s.console->err(ResultLine(*result));
    return done(*result);
  }();
  return failure ? failed(*failure) : code;
}

}  // namespace kvt::cli
