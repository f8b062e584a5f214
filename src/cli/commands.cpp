/*
 * Looks words up in the constant command table, joins them for the usage line and answers the
 * version command.
 */
#include "cli/commands.h"

#ifndef BOOTSTRAP_VERSION_LABEL
#error "BOOTSTRAP_VERSION_LABEL must be defined by the build"
#endif

namespace kvt::cli {

const Command* FindCommand(std::string_view word) {
  for (const Command& c : kCommands) {
    // Without the emptiness check, an empty word would match the first command that has no alias.
    if (c.word == word || (!c.alias.empty() && c.alias == word)) return &c;
  }
  return nullptr;
}

std::string CommandWords() {
  std::string words;
  for (const Command& c : kCommands) {
    if (!words.empty()) words += '|';
    words += c.word;
  }
  return words;
}

int VersionCommand(Session& s) {
  s.console->out(std::string("bootstrap ") + BOOTSTRAP_VERSION_LABEL + "\n");
  return 0;
}

}  // namespace kvt::cli
