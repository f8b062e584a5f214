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

// check: tells whether an update is available and what it would download,
// without installing it; prints the check's result line.
int CheckCommand(Session& s);

// verify: lists the damaged files of the installed version (exit 1 if any).
int VerifyCommand(Session& s);
// repair: fetches the damaged files again, waiting for a player as -wait
// allows; prints the result and the REPAIRED lines.
int RepairCommand(Session& s);
// channel: with no argument prints the channel followed and where that came
// from; with a channel name records it as the install's and updates to it.
int ChannelCommand(Session& s);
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
  bool player_args;          // whether what follows the word goes to the player
  std::string_view details;  // what `bootstrap help WORD` says after the summary
};

// Every command, in the order the usage line lists them.
inline constexpr Command kCommands[] = {
    {"run", "", Needs::kStore, RunCommand, "update, then start the player (the default)", true,
     "Brings the install to the signed version like update, then starts the player like launch.\n"
     "Arguments after the command word (or after --) are passed to the player.\n"
     "With -offline-ok (or \"offlineOk\": true in the configuration), a store that cannot be\n"
     "reached or whose signed metadata has expired does not keep the player from starting: the\n"
     "installed version starts without updating (phase offline says why) and the run ends as a\n"
     "launch does. Any other failed check of the store still refuses to start it.\n"
     "Uses -store, -mirror, -anchor, -channel, -component, -parallel, -limit-rate, -wait,\n"
     "-wait-exit, -offline-ok, -auth-url, -auth-account, -json and -no-self-update.\n"},
    {"update", "install", Needs::kStore, UpdateCommand, "bring the install to the signed version", false,
     "Checks the store's signed metadata and installs the signed version beside the installed\n"
     "one, downloading only what changed, then swaps it in. A run that was stopped continues\n"
     "where it stopped. install is another word for it.\n"
     "Uses -store, -mirror, -anchor, -channel, -component, -parallel, -limit-rate, -wait, -json and\n"
     "-no-self-update.\n"},
    {"check", "", Needs::kStore, CheckCommand, "tell whether an update is available and its size", false,
     "Checks the store's signed metadata like update (a staged rollout or a hold applies as\n"
     "it does for update) and compares the release with the install, without installing it:\n"
     "prints whether an update is available, its version and build id, and how many files and\n"
     "bytes it would download (a file that would come as a binary patch counts its patch; a\n"
     "download an earlier run began counts what is left), on a result line:\n"
     "  result {\"buildId\",\"downloadBytes\",\"downloadFiles\",\"files\",[\"heldBack\",\"heldVersion\",]\n"
     "          \"installedVersion\",\"patched\",\"reused\",\"updateAvailable\",\"version\"}\n"
     "Changes nothing in the install folder but the trusted metadata the check keeps.\n"
     "Exit code 0 whether or not an update is available; 1 when the store cannot be read, 3 when\n"
     "its metadata fails a signed check, 2 for a usage or configuration error.\n"
     "Uses -store, -mirror, -anchor, -channel, -component and -json.\n"},
    {"verify", "", Needs::kStore, VerifyCommand, "list the damaged files of the installed version", false,
     "Hashes every file of the installed version against the signed metadata and prints a\n"
     "BAD line for each damaged one; exit code 1 when any is damaged. When the installed version\n"
     "is not the newest signed one, it is compared with the newest, and a last line says so.\n"
     "Uses -store, -mirror, -anchor, -channel, -component and -json.\n"},
    {"repair", "", Needs::kStore, RepairCommand, "fetch the damaged files again", false,
     "Verifies the installed version and fetches every damaged file again. When the installed\n"
     "version is not the newest signed one, updates to it instead.\n"
     "Uses -store, -mirror, -anchor, -channel, -component, -parallel, -limit-rate, -wait and -json.\n"},
    {"rollback", "", Needs::kInstall, RollbackCommand, "make the previous version current", false,
     "Makes the version installed before the current one current again. Needs no store.\n"
     "With -hold (or \"holdRollback\": true in the configuration), updates keep that version\n"
     "until a release newer than the one left is published.\n"},
    {"channel", "", Needs::kInstall, ChannelCommand, "show the release channel followed, or switch to one", false,
     "With no argument, prints the release channel the install follows and where that choice\n"
     "comes from (-channel, the channel command, the configuration's \"channel\"), without\n"
     "asking the store. bootstrap channel NAME records NAME as the install's channel and\n"
     "updates to that channel's release, like update: going to a channel whose newest release\n"
     "is older installs that release.\n"
     "Uses -store, -mirror, -anchor, -channel, -component, -parallel, -limit-rate, -wait, -json and\n"
     "-no-self-update.\n"},
    {"launch", "", Needs::kInstall, LaunchCommand, "start the installed player", true,
     "Starts the installed player without asking the store. Arguments after the command word\n"
     "(or after --) are passed to the player.\n"
     "Uses -wait-exit, -auth-url and -auth-account.\n"},
    {"status", "", Needs::kInstall, StatusCommand, "print the status file and the installed version", false,
     "Prints the status file of the latest run and the installed version, then the release\n"
     "channel followed and a rollback hold, when there are. Needs no store.\n"},
    {"version", "", Needs::kNothing, VersionCommand, "print the bootstrapper's version", false,
     "Prints the bootstrapper's version label. Touches nothing.\n"},
};

// The command whose word or alias is word, compared as given; nullptr when
// there is none.
const Command* FindCommand(std::string_view word);

// The usage line's list of commands: their words joined by '|'.
std::string CommandWords();

}  // namespace kvt::cli
