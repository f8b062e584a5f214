#include "cli/commands.h"
#include "install/current.h"
#include "platform/fs.h"

namespace kvt::cli {

int StatusCommand(Session& s) {
  const auto text = platform::ReadFile(s.layout.StatusFile());
  if (!text) {
    s.console->err(text.error().text() + "\n");
    return 1;
  }
  s.console->out(*text + "\n");
  if (const auto cur = ReadCurrent(s.layout)) s.console->out(CurrentJSON(*cur, 0) + "\n");
  return 0;
}

}  // namespace kvt::cli
