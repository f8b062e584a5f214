// The install folder's lock: every command that changes the install folder
// holds it for the whole command, so a second bootstrapper (a double-clicked
// shortcut) waits instead of working in the same staging folder.
#pragma once

#include <functional>
#include <memory>

#include "cli/outcome.h"
#include "cli/session.h"
#include "install/update_result.h"
#include "platform/file_lock.h"

namespace kvt::cli {

// Locks launcher/state/bootstrap.lock, telling the user once on standard
// error when another process holds it. Ctrl+C while waiting ends with the
// cancellation error.
Result<std::unique_ptr<platform::FileLock>> LockInstall(Session& s);

// The body of the commands that change the install folder: locks it, runs
// op, and records a failure of either in the status, returning its exit code
// (never 0). Otherwise hands op's value to done while the lock is still held
// and returns what done returns; the lock ends when done has returned.
// op returns a Result<T>; done takes a const T& and returns the exit code.
template <typename Op, typename Done>
int WithInstallLock(Session& s, const Op& op, const Done& done) {
  auto lock = LockInstall(s);
  if (!lock) return ReportFailure(*s.reporter, lock.error());
  const auto result = op();
  if (!result) return ReportFailure(*s.reporter, result.error());
  return done(*result);
}

// update, repair and run: WithInstallLock for an installer operation that
// brings files in, retried while a player keeps the folder busy as -wait
// allows. On success prints the result line on standard error before done.
int WithInstallLockAndWait(Session& s, const std::function<Result<UpdateResult>()>& op,
                           const std::function<int(const UpdateResult&)>& done);
// The same, with a failure of the lock or of op handed to failed once the
// lock is released, instead of being recorded; failed returns the exit
// code. For a command that may still go on after a failure (run starting
// the installed player) without keeping other bootstrappers waiting.
int WithInstallLockAndWait(Session& s, const std::function<Result<UpdateResult>()>& op,
                           const std::function<int(const UpdateResult&)>& done,
                           const std::function<int(const Error&)>& failed);

}  // namespace kvt::cli
