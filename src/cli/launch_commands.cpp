// launch and run: starting the installed player.
#include <algorithm>

#include "base/format.h"
#include "cli/commands.h"
#include "cli/install_lock.h"
#include "cli/offline_start.h"
#include "cli/outcome.h"
#include "cli/self_update_steps.h"
#include "launch/launch.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "release/safe_path.h"
#include "status/status_record.h"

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

// After the update failed with err: whether the installed version may start
// without it, and if so says so (phase "offline", with the update's error
// and its kind, which "offline" keeps to the end of the run). A run asked
// to stop never starts, nor one with no installed entry to start.
bool StartsOffline(Session& s, const Error& err) {
  if (s.interrupt_ctx.Cancelled()) return false;
  const std::optional<OfflineCause> cause = OfflineCauseOf(err);
  if (!cause) return false;
  const std::optional<Current> installed = ReadCurrent(s.layout);
  if (!installed || !SafeRelPath(installed->entry) ||
      !platform::FileExists(s.layout.Path(installed->dir + "/" + installed->entry))) {
    return false;
  }
  const std::string message = OfflineMessage(*installed, *cause);
  s.reporter->Update(
      [&](StatusRecord& st) {
        st.phase = "offline";
        st.message = message;
        // From here on the run works with the installed version, not the
        // signed release the update may have begun to fetch.
        st.version = installed->version;
        st.build_id = installed->build_id;
        st.error = err.text();
        st.error_kind = cause->kind;
        st.exit_code = 0;
        st.offline = cause->kind;
      },
      true);
  return true;
}

}  // namespace

int LaunchCommand(Session& s) { return Launch(s); }

int RunCommand(Session& s) {
  // The update holds the install lock and lets it go before the launch: the
  // player may run for hours, and other bootstrappers must not wait for it.
  if (!s.options.offline_ok && !s.config.offline_ok) {
    if (const int code = UpdateCommand(s); code != 0) return code;
    return Launch(s);
  }
  const int code = WithInstallLockAndWait(
      s, [&] { return s.MakeInstaller().Update(s.interrupt_ctx); },
      [&](const UpdateResult&) {
        StageAfterUpdate(s);
        return 0;
      },
      [&](const Error& err) {
        return StartsOffline(s, err) ? 0 : ReportFailure(*s.reporter, err);
      });
  if (code != 0) return code;
  return Launch(s);
}

}  // namespace kvt::cli
