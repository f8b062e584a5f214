// The install folder's lock: every command that changes the install folder
// holds it for the whole command, so a second bootstrapper (a double-clicked
// shortcut) waits instead of working in the same staging folder.
#pragma once

#include <memory>

#include "cli/session.h"
#include "platform/file_lock.h"

namespace kvt::cli {

// Locks launcher/state/bootstrap.lock, telling the user once on standard
// error when another process holds it. Ctrl+C while waiting ends with the
// cancellation error.
Result<std::unique_ptr<platform::FileLock>> LockInstall(Session& s);

}  // namespace kvt::cli
