// channel: which release channel the install follows, and switching it.
#include "base/format.h"
#include "cli/commands.h"
#include "cli/outcome.h"
#include "cli/store_setup.h"
#include "release/channel.h"

namespace kvt::cli {

int ChannelCommand(Session& s) {
  const std::vector<std::string>& args = s.command.player_args;
  if (args.empty()) {
    s.console->out(ChannelLine(s.channel));
    return 0;
  }
  if (args.size() > 1) return SetUpFailed(s, "channel takes one channel name: bootstrap channel NAME");
  const std::string& name = args[0];
  if (!SafeChannelName(name)) return SetUpFailed(s, Sprintf("invalid channel name %q", name));
  s.channel = {name, std::string(kChannelFromCommand)};
  s.install.channel = name;
  if (const int code = SetUpStore(s); code != 0) return code;
  // Recorded before the update, so a failed or stopped one goes on with the
  // new channel next time, as a plain update would.
  if (const Status recorded = RecordChannel(s.layout, name); !recorded) {
    return ReportFailure(*s.reporter, recorded.error());
  }
  return UpdateCommand(s);
}

}  // namespace kvt::cli
