/*
 * Splits what flag parsing left over into a command word and player arguments, in one pass without
 * failing.
 */
#include "cli/command_line.h"

namespace kvt::cli {

CommandLine SplitCommand(std::span<const std::string> rest) {
  CommandLine cl;
  if (rest.empty()) {
    cl.word = "run";
    return cl;
  }
  if (rest[0] == "--") {
    cl.word = "run";
    cl.player_args.assign(rest.begin() + 1, rest.end());
    cl.separated = true;
    return cl;
  }
  cl.word = rest[0];
  auto args = rest.subspan(1);
  // Only one "--" goes: launch -- -- x still hands "--" and x to the player.
  if (!args.empty() && args[0] == "--") {
    args = args.subspan(1);
    cl.separated = true;
  }
  cl.player_args.assign(args.begin(), args.end());
  return cl;
}

}  // namespace kvt::cli
