// What the bootstrapper tells a person about its commands: `bootstrap help
// [COMMAND]`, `COMMAND -h`, the hint for a word it does not know and the
// warning for a flag written after the command word, where it is not read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/flags.h"
#include "cli/commands.h"
#include "cli/session.h"

namespace kvt::cli {

// help: with no argument, the usage line, every command with its summary,
// the exit codes and the flag listing; with a command word, that command's
// usage and description. On standard output; exit code 0, or 2 for a word
// that names no command. Needs nothing but the command line.
int HelpCommand(Session& s);

// The help text of one command.
std::string CommandHelp(const Command& command);

// The command word or alias nearest to word, when one is near enough to be
// a likely slip of the keyboard.
std::optional<std::string_view> NearestCommand(std::string_view word);

// "unknown command "x"" and a suggestion, as one line.
std::string UnknownCommandLine(std::string_view word);

// One warning line for each player argument that is written like one of the
// bootstrapper's flags; empty when there is none, or when "--" marked the
// arguments as the player's.
std::string MisplacedFlagWarnings(const FlagSet& flags, const Command& command, const CommandLine& line);

// Whether the command line asks for the command's help: the word followed
// by nothing but -h, -help or --help.
bool AsksForHelp(const CommandLine& line);

}  // namespace kvt::cli
