// launch and run: starting the installed player.
#include <algorithm>

#include "base/format.h"
#include "cli/commands.h"
#include "cli/outcome.h"
#include "launch/launch.h"
#include "platform/path.h"

namespace kvt::cli {
namespace {

// Starts the player with its arguments (adding a default log file unless
// one is given) and ends with 0, or with its exit code under -wait-exit.
int Launch(Session& s) {
  std::vector<std::string> args = s.command.player_args;
  if (std::find_if(args.begin(), args.end(),
                   [](const std::string& a) { return a == "-logFile" || a == "-logfile"; }) == args.end()) {
    args.push_back("-logFile");
    args.push_back(s.layout.PlayerLog());
  }
  // The player outlives the bootstrapper; Ctrl+C must not stop its start.
  const LaunchSettings launch{.layout = s.layout, .report = s.reporter.get(), .launch_token = s.launch_token};
  auto player = LaunchContext(launch, Context(), args);
  if (!player) return ReportFailure(*s.reporter, player.error());
  s.console->err(Sprintf("player started, pid %d\n", player->Pid()));
  if (!s.options.wait_exit) {
    player->Release();
    return 0;
  }
  const auto code = player->Wait();
  if (!code) return 1;
  s.player_exit_code = *code;
  return *code;
}

}  // namespace

int LaunchCommand(Session& s) { return Launch(s); }

int RunCommand(Session& s) {
  // The update holds the install lock and lets it go before the launch: the
  // player may run for hours, and other bootstrappers must not wait for it.
  if (const int code = UpdateCommand(s); code != 0) return code;
  return Launch(s);
}

}  // namespace kvt::cli
