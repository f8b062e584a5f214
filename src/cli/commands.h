// The commands of the bootstrapper and the table of them that the driver
// dispatches from and the usage line lists. Each command takes the session
// that start-up built and returns the run's exit code.
#pragma once

#include <string>
#include <string_view>

#include "cli/session.h"

namespace kvt::cli {

// Prints the status file and the installed version; needs no store.
int StatusCommand(Session& s);

// update and install: brings the install to the signed version, waiting for
// a running player as -wait allows, and prints the result line.
int UpdateCommand(Session& s);

// verify: lists the damaged files of the installed version (exit 1 if any).
int VerifyCommand(Session& s);
// repair: fetches the damaged files again, waiting for a player as -wait
// allows; prints the result and the REPAIRED lines.
int RepairCommand(Session& s);
// rollback: makes the previous version current; needs no store.
int RollbackCommand(Session& s);
// launch: starts the installed player; needs no store.
int LaunchCommand(Session& s);
// run (the default): update, then launch.
int RunCommand(Session& s);
// version: prints the bootstrapper's version label; touches nothing.
int VersionCommand(Session& s);

// How much of start-up a command needs before it runs. Each level is the
// one before it and more, in the order the driver sets them up.
enum class Needs {
  kNothing,  // runs before the install folder is touched
  kInstall,  // the install folder's layout, configuration, status and account
  kStore,    // and the engine store with its trust anchor, Ctrl+C as cancellation
};

// One command of the bootstrapper.
struct Command {
  std::string_view word;
  std::string_view alias;  // another word for it, left out of the usage line; empty for none
  Needs needs;
  int (*run)(Session&);
  std::string_view summary;  // one line, for help texts
};

// Every command, in the order the usage line lists them.
inline constexpr Command kCommands[] = {
    {"run", "", Needs::kStore, RunCommand, "update, then start the player (the default)"},
    {"update", "install", Needs::kStore, UpdateCommand, "bring the install to the signed version"},
    {"verify", "", Needs::kStore, VerifyCommand, "list the damaged files of the installed version"},
    {"repair", "", Needs::kStore, RepairCommand, "fetch the damaged files again"},
    {"rollback", "", Needs::kInstall, RollbackCommand, "make the previous version current"},
    {"launch", "", Needs::kInstall, LaunchCommand, "start the installed player"},
    {"status", "", Needs::kInstall, StatusCommand, "print the status file and the installed version"},
    {"version", "", Needs::kNothing, VersionCommand, "print the bootstrapper's version"},
};

// The command whose word or alias is word, compared as given; nullptr when
// there is none.
const Command* FindCommand(std::string_view word);

// The usage line's list of commands: their words joined by '|'.
std::string CommandWords();

}  // namespace kvt::cli
