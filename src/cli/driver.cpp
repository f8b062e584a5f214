#include "cli/driver.h"

#include <cstdio>

#include "base/byte_rate.h"
#include "base/exit_code.h"
#include "base/flags.h"
#include "base/format.h"
#include "cli/account.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/outcome.h"
#include "cli/self_update_steps.h"
#include "cli/store_setup.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/terminal.h"

namespace kvt::cli {
namespace {

// After the usage text that -h prints: where the commands are described.
constexpr std::string_view kHelpHint =
    "\nbootstrap help describes every command; bootstrap help COMMAND (or COMMAND -h) one of them.\n";

// The folders every install has; failures show up later, when a file in
// one of them cannot be written.
void CreateLayout(const InstallLayout& layout) {
  for (const std::string& dir : layout.StandardDirs()) (void)platform::MakeDirs(dir);
}

std::unique_ptr<Reporter> MakeReporter(const Session& s) {
  Reporter::Options opt;
  opt.path = s.layout.StatusFile();
  const Console* console = s.console;
  opt.human = [console](std::string_view line) { console->err(line); };
  // A person watching a terminal also gets a live progress line; redirected
  // output stays exactly the lines above.
  if (platform::IsTerminal(stderr)) {
    opt.progress = [console](std::string_view text) { console->err(text); };
    opt.progress_width = [] { return platform::TerminalWidth(stderr); };
  }
  if (s.options.json) opt.json = [console](std::string_view line) { console->out(line); };
  return std::make_unique<Reporter>(std::move(opt));
}

// The rest of start-up and the command, once the status reporter exists;
// returns the exit code.
int Dispatch(Session& s, const Command* command) {
  if (const int code = SetUpAccount(s); code != 0) return code;

  if (command && command->needs == Needs::kInstall) return command->run(s);

  // Unknown words pass through the store set-up too, so a broken store or
  // anchor is reported as such rather than as a usage error.
  if (const int code = SetUpStore(s); code != 0) return code;
  if (command) return command->run(s);
  s.setup_failed = true;
  s.console->err(UnknownCommandLine(s.command.word) + s.usage);
  return kExitUsage;
}

}  // namespace

int Run(std::span<const std::string> args, const Console& console, const SelfSwap& self_swap) {
  Session s;
  s.console = &console;
  s.self_swap = self_swap;

  if (auto exe = platform::ExecutablePath()) s.executable = *exe;

  FlagSet flags;
  DefineFlags(flags, s.options);
  s.usage = UsageText(flags);

  const FlagSet::Parsed parsed = flags.Parse(args);
  if (parsed.outcome == FlagSet::Outcome::kHelp) {
    console.err(s.usage + std::string(kHelpHint));
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::kError) {
    console.err(parsed.error + "\n" + s.usage);
    return kExitUsage;
  }
  // Thousands of workers would each hold a connection and open files.
  if (s.options.parallel > kMaxParallel) {
    console.err(Sprintf("invalid value %q for flag -parallel: more than %d downloads at once\n",
                        std::to_string(s.options.parallel), kMaxParallel) +
                s.usage);
    return kExitUsage;
  }
  if (const auto rate = ParseByteRate(s.options.limit_rate); !rate) {
    console.err(Sprintf("invalid value %q for flag -limit-rate: %s\n", s.options.limit_rate,
                        rate.error().text()) +
                s.usage);
    return kExitUsage;
  }
  s.command = SplitCommand(parsed.rest);

  s.root = !s.options.dir.empty() ? s.options.dir
                                   : (s.executable.empty() ? "" : platform::DirName(s.executable));
  if (auto abs = platform::AbsPath(s.root)) s.root = *abs;
  s.layout = InstallLayout(s.root);

  // A staged bootstrapper takes over before anything else touches the
  // install folder; the restarted copy then does the whole run.
  if (const auto code = ApplyStagedAtStart(s, args)) return *code;

  if (s.command.word == "help") return HelpCommand(s);
  const Command* command = FindCommand(s.command.word);
  if (command && AsksForHelp(s.command)) {
    console.out(CommandHelp(*command));
    return 0;
  }
  if (command) {
    if (const std::string warnings = MisplacedFlagWarnings(flags, *command, s.command); !warnings.empty()) {
      console.err(warnings);
    }
  }
  if (command && command->needs == Needs::kNothing) return command->run(s);

  CreateLayout(s.layout);
  s.config = ReadConfig(s.root);
  s.reporter = MakeReporter(s);

  auto channel = ChooseChannel(s.options.channel, s.config, s.layout);
  if (!channel) {
    console.err(channel.error().text() + "\n");
    return kExitUsage;
  }
  s.channel = std::move(*channel);
  s.install.channel = s.channel.name;
  s.install.hold = s.options.hold || s.config.hold_rollback;
  s.install.component = s.options.component;
  s.install.parallel = s.options.parallel;
  // A number the user chose is kept to the letter; the default lets a
  // network store keep more requests in flight than there are disk workers.
  s.install.in_flight_from_store = !parsed.given.contains("parallel");
  s.install.report = s.reporter.get();
  // The refresh before a self-update is staged meets the engine targets the
  // update's refresh has just checked.
  s.install.accepted_engine = std::make_shared<AcceptedEngine>();

  const int code = Dispatch(s, command);
  // The cancel file goes before the run's last write, so a front end that
  // sees the run ended finds no request of its own left for the next run.
  s.cancel_watch.reset();
  // A run that failed its start-up leaves the status file as it was: it
  // still tells the last real outcome, and the exit code tells this one.
  if (s.setup_failed) return code;
  // Every other run but status (which only reads the status file) ends by
  // saying in it that it has ended, and how.
  if (!command || command->run != &StatusCommand) {
    s.reporter->End({.exit_code = code, .player_exit_code = s.player_exit_code});
  }
  if (const std::string warning = FinishStatusFile(*s.reporter); !warning.empty()) {
    console.err(warning);
  }
  return code;
}

}  // namespace kvt::cli
