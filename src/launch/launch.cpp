#include "launch/launch.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/hex.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "install/current.h"
#include "install/device_id.h"
#include "install/launch_record.h"
#include "install/player_group.h"
#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "release/safe_path.h"
#include "status/reporter.h"

namespace kvt {
namespace {

// inherited followed by added, each name once: where a name occurs more
// than once the last entry wins and keeps its place. Entries that are not
// NAME=VALUE are passed on as they are.
std::vector<std::string> ChildEnvironment(std::vector<std::string> inherited,
                                          const std::vector<std::string>& added) {
  inherited.insert(inherited.end(), added.begin(), added.end());
  std::vector<std::string> out;
  out.reserve(inherited.size());
  for (auto it = inherited.rbegin(); it != inherited.rend(); ++it) {
    if (it->empty()) continue;
    if (const auto name = platform::EnvEntryName(*it)) {
      const bool later = std::any_of(out.begin(), out.end(),
                                     [&](const std::string& kept) { return platform::EnvEntryIs(kept, *name); });
      if (later) continue;
    }
    out.push_back(std::move(*it));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

Result<platform::Process> LaunchContext(const LaunchSettings& settings, const Context& ctx,
                                        const std::vector<std::string>& args) {
  const InstallLayout& layout = settings.layout;
  const std::optional<Current> cur = ReadCurrent(layout);
  // ReadCurrent vouches for the folder only; an entry that climbs out of it
  // (or is absolute) would start a program from outside the install.
  if (!cur || !SafeRelPath(cur->entry)) return Fail("nothing is installed");
  const std::string exe = layout.Path(cur->dir + "/" + cur->entry);

  const auto device = DeviceID(layout);
  if (!device) return Fail(Wrap("device id", device.error()));

  std::string token;
  std::string source;
  if (settings.launch_token) {
    if (settings.report) settings.report->Phase("launch", "requesting launch token from mirovex-auth");
    auto got = settings.launch_token(ctx, *device);
    if (!got) return Fail(Wrap("launch token", got.error()));
    token = std::move(*got);
    source = "mirovex";
  } else {
    // Never given to the player; it only makes the record's digest differ
    // from launch to launch, as a real token would.
    std::array<uint8_t, 32> raw;
    RandomBytes(raw);
    token = Hex(raw);
    source = "placeholder";
  }
  const Sha256Digest digest = Sha256Sum(token);

  LaunchRecord rec;
  rec.time = LocalRFC3339(std::chrono::system_clock::now());
  rec.version = cur->version;
  rec.build_id = cur->build_id;
  rec.exe = exe;
  rec.args = args;
  rec.token_sh_a256 = Hex(std::span<const uint8_t>(digest.data(), 4));
  rec.token_source = source;

  if (settings.report) settings.report->Phase("launch", exe + " " + JoinArgs(args));

  std::vector<std::string> added;
  if (source == "mirovex") added.push_back("KELVANTO_LAUNCH_TOKEN=" + token);
  added.push_back("KELVANTO_DEVICE_ID=" + *device);
  added.push_back("KELVANTO_BOOTSTRAP_STATUS=" + layout.StatusFile());
  added.push_back("KELVANTO_INSTALL_ROOT=" + layout.root());
  added.push_back("KELVANTO_ENGINE_VERSION=" + std::to_string(cur->version));

  platform::SpawnRequest req;
  req.program = exe;
  req.args = args;
  req.dir = platform::DirName(exe);
  req.env = ChildEnvironment(platform::CurrentEnvironment(), added);
  // The install's group holds whatever the player starts, so that a player
  // whose first process only starts the game and exits still counts as
  // running from its folder.
  req.group = PlayerGroupName(layout);
  auto started = platform::Spawn(req);
  if (started) {
    rec.pid = started->Pid();
  } else {
    rec.error = started.error().text();
  }

  // The log keeps every attempt, failed ones included; losing a line must
  // not stop a player that has started.
  const std::string line = LaunchRecordJSON(rec);
  if (platform::MakeDirs(layout.LogsDir())) {
    (void)platform::AppendFile(layout.LauncherLog(), line + "\n");
  }
  if (!started) return Fail(std::move(started).error());

  // launch.json names the last player that did start, for running-player
  // detection; a failed start leaves the previous one in place.
  (void)WriteLaunchRecord(layout, line);

  if (settings.report != nullptr) {
    const int64_t pid = rec.pid;
    settings.report->Update(
        [pid](StatusRecord& st) {
          st.phase = "running";
          st.message = "player started";
          st.player_pid = pid;
        },
        true);
  }
  return std::move(*started);
}

}  // namespace kvt
