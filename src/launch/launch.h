// Starting the installed player: LaunchContext finds the installed entry,
// obtains the device id and a launch token, starts the player with its
// environment and leaves two traces, a line in logs/launcher.log for every
// attempt and the state file launch.json for the last successful start.
// Runs on the driver's thread.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "install/install_layout.h"
#include "launch/launch_token.h"
#include "platform/spawn.h"

namespace kvt {

class Reporter;

struct LaunchSettings {
  InstallLayout layout;          // the install whose player starts
  Reporter* report = nullptr;    // absent: nothing is reported
  LaunchTokenFunc launch_token;  // absent: launches carry a random placeholder
};

// Starts the installed version's entry with args (the executable itself not
// included) in the entry's folder, with the null device as its standard
// streams and this process's environment plus:
//   KELVANTO_LAUNCH_TOKEN      the token, only when settings.launch_token gave one
//   KELVANTO_DEVICE_ID         DeviceID
//   KELVANTO_BOOTSTRAP_STATUS  the status file, <root>/launcher/status.json
//   KELVANTO_INSTALL_ROOT      the layout's root as it is
//   KELVANTO_ENGINE_VERSION    the installed version in decimal
// which replace inherited variables of the same names. Without a token
// function the token is a random placeholder that only feeds the record's
// digest, and an inherited KELVANTO_LAUNCH_TOKEN passes through unchanged.
//
// ctx bounds the token request only; the player's life is its own. Reports
// phase "launch" (before the token request, and with the command line
// before the start) and, after a start, phase "running" with the player's
// process id, written at once.
//
// Fails with "nothing is installed" (also when the recorded entry is not a
// safe relative path), "device id: <error>" or "launch token: <error>"
// before anything is started or written; a failed start returns the
// system's error unwrapped, after logging the attempt.
Result<platform::Process> LaunchContext(const LaunchSettings& settings, const Context& ctx,
                                        const std::vector<std::string>& args);

}  // namespace kvt
