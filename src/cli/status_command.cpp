#include <optional>

#include "base/json_read.h"
#include "cli/commands.h"
#include "install/current.h"
#include "install/hold.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kvt::cli {
namespace {

// The pid of a run whose status file does not say it ended and whose
// process is gone (killed, or the machine went down): its last phase is not
// live.
std::optional<int64_t> AbandonedRun(const std::string& status, const std::string& executable) {
  const auto doc = ParseJson(status);
  if (!doc || !doc->is_object()) return std::nullopt;
  int64_t pid = 0;
  bool ended = false;
  if (!ReadField(*doc, "pid", pid) || !ReadField(*doc, "runEnded", ended)) return std::nullopt;
  if (pid <= 0 || ended || pid == platform::CurrentPid()) return std::nullopt;
  if (platform::ProcessAlive(static_cast<uint32_t>(pid), executable)) return std::nullopt;
  return pid;
}

}  // namespace

int StatusCommand(Session& s) {
  const auto text = platform::ReadFile(s.layout.StatusFile());
  if (!text) {
    s.console->err(text.error().text() + "\n");
    return 1;
  }
  s.console->out(*text + "\n");
  if (const auto cur = ReadCurrent(s.layout)) s.console->out(CurrentJSON(*cur, 0) + "\n");
  if (!s.channel.name.empty()) s.console->out(ChannelLine(s.channel));
  if (const auto hold = ReadHold(platform::LocalFileSystem(), s.layout)) {
    s.console->out("hold: " + HoldJSON(*hold) + "\n");
  }
  if (const auto pid = AbandonedRun(*text, s.executable)) {
    s.console->err("the run that wrote this status (pid " + std::to_string(*pid) +
                   ") is no longer running and ended without recording its end (killed, or the machine "
                   "stopped); the next run continues its work\n");
  }
  return 0;
}

}  // namespace kvt::cli
