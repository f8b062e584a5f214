// The driver's two self-update steps: at start, putting a staged
// bootstrapper in place and handing the run over to it; after an update,
// staging the bootstrapper of the signed release. Both print their notes on
// standard error and never change a command's exit code on their own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/session.h"

namespace kvt::cli {

// The environment variable that marks a restarted bootstrapper: set to a
// non-empty value, the start-up step is skipped.
inline constexpr std::string_view kReexecMarker = "KELVANTO_BOOTSTRAP_REEXEC";

// Start-up step: unless this process carries the marker (or its executable
// is unknown), applies a staged bootstrapper as s.self_swap says. When
// one was put in place, runs it with args (the arguments after the program
// name), our streams, working folder and environment plus the marker, tied
// to this process (RunAttached), waits, and returns the run's exit code: 0
// or the new process's code (-1 when it had none), 1 when it could not be
// run. Nothing when the run goes on in this process.
//
// A process with the marker ties itself to the one that started it
// (EndWithStarter). A process started from a set-aside file ("<exe>.old" or
// "<exe>.new", SetAsideFrom) applies for the executable it was set aside
// from when that one is missing, so a swap stopped half-way is finished by
// whichever of the two files is started; when the executable is there, it
// applies nothing. When this process's own file took the executable's
// name, s.executable names it from then on.
std::optional<int> ApplyStagedAtStart(Session& s, std::span<const std::string> args);

// Staging step after a successful update: unless -no-self-update (or this
// process runs from a set-aside file), refreshes once more and stages the
// release's bootstrapper. A failed refresh is
// silent; a staging error prints "self-update: <error>".
void StageAfterUpdate(Session& s);

}  // namespace kvt::cli
