/*
 * Prints the JSON form of one metadata file, read whole into memory first; either the complete
 * text goes to stdout or an error goes to stderr.
 */
#include "command.h"
#include "commands.h"

#include "platform/fs.h"
#include "publish/inspect.h"

namespace kvt::kvtstore {

using namespace kvt::publish;

int RunInspect(const Command& c, Args args) {
  FlagSet fs;
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (rest.size() != 1) return UsageError(c, "want one file");
  auto data = platform::ReadFile(rest[0]);
  if (!data) return Failed(data.error());
  auto json = InspectJson(*data);
  if (!json) return Failed(Wrap(rest[0], json.error()));
  Print(stdout, *json);
  return 0;
}

}  // namespace kvt::kvtstore
