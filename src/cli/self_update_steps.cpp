#include "cli/self_update_steps.h"

#include <algorithm>
#include <vector>

#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/run_attached.h"
#include "selfupdate/apply.h"
#include "selfupdate/layout.h"
#include "selfupdate/stage.h"

namespace kvt::cli {

std::optional<int> ApplyStagedAtStart(Session& s, std::span<const std::string> args) {
  std::vector<std::string> env = platform::CurrentEnvironment();
  // A restarted bootstrapper must not apply again, and must not outlive
  // the one that restarted it; without knowing our own file there is
  // nothing to compare a staged one with.
  if (!platform::FindEnv(env, kReexecMarker).value_or("").empty()) {
    platform::EndWithStarter();
    return std::nullopt;
  }
  if (s.executable.empty()) return std::nullopt;

  std::string exe = s.executable;
  if (const std::optional<std::string> home = SetAsideFrom(exe)) {
    // Started from a file that a swap set aside. While a bootstrapper is in
    // its place, this copy leaves self-updates to that one (its own ".old"
    // and ".new" would be names of names); when the place is empty (a swap
    // was stopped half-way), the swap is finished from here, as the program
    // at that place would have done.
    if (platform::FileExists(*home)) return std::nullopt;
    exe = *home;
  }
  platform::FileSystem& fs =
      s.self_swap.fs != nullptr ? *s.self_swap.fs : platform::LocalFileSystem();
  const auto applied = ApplyStagedSelfUpdate(fs, s.layout, exe, s.self_swap.how);
  // A copy started from a set-aside file may have put itself in its place.
  if (exe != s.executable && !platform::FileExists(s.executable) && platform::FileExists(exe)) {
    s.executable = exe;
  }
  if (!applied) {
    s.console->err("self-update: " + applied.error().text() + "\n");
    return std::nullopt;
  }
  if (!*applied) return std::nullopt;

  s.console->err("bootstrapper updated; restarting the new binary\n");
  // An inherited marker with an empty value would come first in the block
  // and hide ours from the child's lookup, so it gives way to ours.
  std::erase_if(env, [](const std::string& kv) { return platform::EnvEntryIs(kv, kReexecMarker); });
  env.push_back(std::string(kReexecMarker) + "=1");
  const auto code =
      platform::RunAttached(exe, std::vector<std::string>(args.begin(), args.end()), env);
  if (!code) {
    s.console->err("self-update: " + code.error().text() + "\n");
    return 1;
  }
  return *code;
}

void StageAfterUpdate(Session& s) {
  // A copy running from a set-aside file stages nothing, as it applies
  // nothing.
  if (s.options.no_self_update || s.executable.empty() || SetAsideFrom(s.executable)) return;
  const Installer installer = s.MakeInstaller();
  const auto refreshed = installer.Refresh(s.interrupt_ctx);
  if (!refreshed) return;
  const auto staged = StageSelfUpdate(installer.fetcher(), s.interrupt_ctx, s.executable, refreshed->engine());
  if (!staged) {
    s.console->err("self-update: " + staged.error().text() + "\n");
  } else if (*staged) {
    s.console->err("a new bootstrapper is staged; it takes over on the next start\n");
  }
}

}  // namespace kvt::cli
