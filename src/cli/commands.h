// The commands of the bootstrapper. Each takes the session that start-up
// built and returns the run's exit code.
#pragma once

#include "cli/session.h"

namespace kvt::cli {

// Prints the status file and the installed version; needs no store.
int StatusCommand(Session& s);

}  // namespace kvt::cli
