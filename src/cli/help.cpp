/*
 * Builds the help, suggestion and warning texts from the command table and the session's usage
 * text. HelpCommand prints either one command's text or the whole list, and reuses the usage text
 * in two pieces around that list. An unknown word goes through UnknownCommandLine to
 * NearestCommand, which ranks the candidates by edit distance. The remaining functions inspect a
 * command line that is already split, and rely on its separated mark to leave the player's own
 * arguments alone.
 */
#include "cli/help.h"

#include <algorithm>
#include <vector>

#include "base/exit_code.h"
#include "base/format.h"
#include "base/lower_case.h"

namespace kvt::cli {
namespace {

constexpr std::string_view kHelpSummary = "describe the commands, or one: bootstrap help COMMAND";

constexpr std::string_view kExitCodes =
    "exit codes:\n"
    "  0  success\n"
    "  1  a failed operation (network, disk, Ctrl+C, nothing installed), or verify found damage\n"
    "  2  a usage or configuration error\n"
    "  3  a security failure: the store's metadata or files fail their signed checks\n"
    "  4  the player runs from a folder the command must change\n"
    "  run and launch with -wait-exit end with the player's exit code\n";

// Edits (insertions, deletions, substitutions and swaps of neighbours)
// that turn a into b.
size_t EditDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. The extra
  // row and column stand for the empty prefix, which costs one edit per character.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours counts as one edit, not two substitutions: for "udpate" and "update",
      // d[3][3] becomes d[1][1] + 1 = 1 instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Keeps the newline. With no newline, npos + 1 wraps to 0 and the result is empty.
std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n') + 1); }

// One line of the command list: the word in a column of its own.
std::string ListLine(std::string_view word, std::string_view summary) {
  constexpr size_t kColumn = 10;
  std::string line = "  " + std::string(word);
  // Pads to 12 characters, indent included: "  run" gets seven spaces. A word too long for the
  // column still gets one space before its summary.
  line.resize(std::max(line.size() + 1, kColumn + 2), ' ');
  return line + std::string(summary);
}

}  // namespace

std::string CommandHelp(const Command& command) {
  std::string text = "usage: bootstrap [flags] " + std::string(command.word);
  if (command.player_args) text += " [-- player args]";
  text += "\n\n" + std::string(command.summary) + "\n\n" + std::string(command.details);
  if (!command.alias.empty()) text += "Also called " + std::string(command.alias) + ".\n";
  return text;
}

int HelpCommand(Session& s) {
  const std::vector<std::string>& args = s.command.player_args;
  // Only the first argument is looked up; later ones are ignored.
  if (!args.empty()) {
    const Command* command = FindCommand(args[0]);
    if (command == nullptr) {
      s.console->err(UnknownCommandLine(args[0]));
      return kExitUsage;
    }
    s.console->out(CommandHelp(*command));
    return 0;
  }
  std::string text(FirstLine(s.usage));
  text += "\nInstalls the player from a signed engine store, keeps it up to date and starts it.\n\ncommands:\n";
  for (const Command& c : kCommands) {
    text += ListLine(c.word, c.summary);
    if (!c.alias.empty()) text += " (also: " + std::string(c.alias) + ")";
    text += "\n";
  }
  text += ListLine("help", kHelpSummary) + "\n\n";
  text += kExitCodes;
  text += "\nflags (written before the command word):\n";
  // The rest of the usage text, whose first line already opened the help.
  text += std::string_view(s.usage).substr(FirstLine(s.usage).size());
  s.console->out(text);
  return 0;
}

std::optional<std::string_view> NearestCommand(std::string_view word) {
  const std::string lower = LowerCase(word);
  std::optional<std::string_view> best;
  size_t best_distance = 0;
  const auto consider = [&](std::string_view candidate) {
    // A missing alias is no candidate; its distance would be the word's length, so a one-letter
    // word could be offered an empty suggestion.
    if (candidate.empty()) return;
    const size_t distance = EditDistance(lower, candidate);
    // Strictly less, so on a tie the earlier candidate stays.
    if (!best || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  };
  for (const Command& c : kCommands) {
    consider(c.word);
    consider(c.alias);
  }
  // It has no row in the table, so the loop above does not reach it.
  consider("help");
  // Letter case aside, one slip in a short word, two in a longer one.
  const size_t allowed = word.size() >= 5 ? 2 : 1;
  // "rum" is one edit from "run" and gets the suggestion; "rma" is two away, too many for three
  // letters.
  if (!best || best_distance > allowed) return std::nullopt;
  return best;
}

std::string UnknownCommandLine(std::string_view word) {
  if (const auto nearest = NearestCommand(word)) {
    return Sprintf("unknown command %q; did you mean %q?\n", word, *nearest);
  }
  return Sprintf("unknown command %q; bootstrap help lists the commands\n", word);
}

std::string MisplacedFlagWarnings(const FlagSet& flags, const Command& command, const CommandLine& line) {
  if (line.separated) return "";
  std::string out;
  for (const std::string& arg : line.player_args) {
    if (!flags.LooksLikeFlag(arg)) continue;
    const std::string fix = Sprintf("write it before the command: bootstrap %s %s", arg, command.word);
    // The same flag has two fates: launch -json hands it to the player, while update -json drops
    // it.
    if (command.player_args) {
      out += Sprintf("warning: %s after %q is passed to the player, not read as a flag; to set the flag, %s\n",
                     arg, command.word, fix);
    } else {
      out += Sprintf("warning: %s after %q is ignored, not read as a flag; %s\n", arg, command.word, fix);
    }
  }
  return out;
}

bool AsksForHelp(const CommandLine& line) {
  // Exactly one argument, so launch -h x still starts the player with both, and launch -- -h
  // passes -h on.
  if (line.separated || line.player_args.size() != 1) return false;
  const std::string& arg = line.player_args[0];
  return arg == "-h" || arg == "-help" || arg == "--help";
}

}  // namespace kvt::cli
