// The command word and the player arguments: what is left of the command line
// after the flags.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace kvt::cli {

struct CommandLine {
  std::string word;                      // "run" when none is given
  std::vector<std::string> player_args;  // handed to the player as they are
  bool separated = false;                // a "--" marked the player arguments as such
};

// Nothing left: run. A leading "--": run, with the arguments after it.
// Otherwise the first argument is the word, and one "--" right after it is
// dropped.
CommandLine SplitCommand(std::span<const std::string> rest);

}  // namespace kvt::cli
