// The commands of the bootstrapper. Each takes the session that start-up
// built and returns the run's exit code.
#pragma once

#include "cli/session.h"

namespace kvt::cli {

// Prints the status file and the installed version; needs no store.
int StatusCommand(Session& s);

// update and install: brings the install to the signed version, waiting for
// a running player as -wait allows, and prints the result line.
int UpdateCommand(Session& s);

// verify: lists the damaged files of the installed version (exit 1 if any).
int VerifyCommand(Session& s);
// repair: fetches the damaged files again, waiting for a player as -wait
// allows; prints the result and the REPAIRED lines.
int RepairCommand(Session& s);
// rollback: makes the previous version current; needs no store.
int RollbackCommand(Session& s);
// launch: starts the installed player; needs no store.
int LaunchCommand(Session& s);
// run (the default): update, then launch.
int RunCommand(Session& s);

}  // namespace kvt::cli
