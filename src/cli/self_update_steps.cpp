#include "cli/self_update_steps.h"

#include <algorithm>
#include <vector>

#include "platform/environment.h"
#include "platform/run_attached.h"
#include "selfupdate/apply.h"
#include "selfupdate/stage.h"

namespace kvt::cli {

std::optional<int> ApplyStagedAtStart(const Session& s, std::span<const std::string> args) {
  std::vector<std::string> env = platform::CurrentEnvironment();
  // A restarted bootstrapper must not apply again; and without knowing our
  // own file there is nothing to compare a staged one with.
  if (!platform::FindEnv(env, kReexecMarker).value_or("").empty() || s.executable.empty()) return std::nullopt;

  const auto applied = ApplyStagedSelfUpdate(platform::LocalFileSystem(), s.layout, s.executable);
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
  const auto code = platform::RunAttached(s.executable, std::vector<std::string>(args.begin(), args.end()), env);
  if (!code) {
    s.console->err("self-update: " + code.error().text() + "\n");
    return 1;
  }
  return *code;
}

void StageAfterUpdate(Session& s) {
  if (s.options.no_self_update || s.executable.empty()) return;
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
