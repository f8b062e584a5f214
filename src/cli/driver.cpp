#include "cli/driver.h"

#include <array>
#include <cstdio>

#include "base/flags.h"
#include "cli/account.h"
#include "cli/commands.h"
#include "cli/self_update_steps.h"
#include "cli/store_setup.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/terminal.h"

#ifndef BOOTSTRAP_VERSION_LABEL
#error "BOOTSTRAP_VERSION_LABEL must be defined by the build"
#endif

namespace kvt::cli {
namespace {

struct Command {
  std::string_view word;
  int (*run)(Session&);
};

// Commands that need neither the store nor the trust anchor, in the order
// they are tested.
constexpr std::array<Command, 3> kLocalCommands = {{
    {"status", StatusCommand},
    {"rollback", RollbackCommand},
    {"launch", LaunchCommand},
}};

// Commands that need the store; dispatched after its set-up.
constexpr std::array<Command, 5> kStoreCommands = {{
    {"run", RunCommand},
    {"repair", RepairCommand},
    {"update", UpdateCommand},
    {"install", UpdateCommand},
    {"verify", VerifyCommand},
}};

template <size_t N>
const Command* Find(const std::array<Command, N>& table, std::string_view word) {
  for (const Command& c : table) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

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
  if (platform::IsTerminal(stderr)) opt.progress = [console](std::string_view text) { console->err(text); };
  if (s.options.json) opt.json = [console](std::string_view line) { console->out(line); };
  return std::make_unique<Reporter>(std::move(opt));
}

}  // namespace

int Run(std::span<const std::string> args, const Console& console) {
  Session s;
  s.console = &console;

  if (auto exe = platform::ExecutablePath()) s.executable = *exe;

  FlagSet flags;
  DefineFlags(flags, s.options);
  s.usage = UsageText(flags);

  const FlagSet::Parsed parsed = flags.Parse(args);
  if (parsed.outcome == FlagSet::Outcome::kHelp) {
    console.err(s.usage);
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::kError) {
    console.err(parsed.error + "\n" + s.usage);
    return 2;
  }
  s.command = SplitCommand(parsed.rest);

  s.root = !s.options.dir.empty() ? s.options.dir
                                   : (s.executable.empty() ? "" : platform::DirName(s.executable));
  if (auto abs = platform::AbsPath(s.root)) s.root = *abs;
  s.layout = InstallLayout(s.root);

  // A staged bootstrapper takes over before anything else touches the
  // install folder; the restarted copy then does the whole run.
  if (const auto code = ApplyStagedAtStart(s, args)) return *code;

  if (s.command.word == "version") {
    console.out(std::string("bootstrap ") + BOOTSTRAP_VERSION_LABEL + "\n");
    return 0;
  }

  CreateLayout(s.layout);
  s.config = ReadConfig(s.root);
  s.reporter = MakeReporter(s);

  s.install.component = s.options.component;
  s.install.parallel = s.options.parallel;
  s.install.report = s.reporter.get();

  if (const int code = SetUpAccount(s); code != 0) return code;

  if (const Command* c = Find(kLocalCommands, s.command.word)) return c->run(s);

  // Unknown words pass through the store set-up too, so a broken store or
  // anchor is reported as such rather than as a usage error.
  if (const int code = SetUpStore(s); code != 0) return code;
  if (const Command* c = Find(kStoreCommands, s.command.word)) return c->run(s);
  console.err(s.usage);
  return 2;
}

}  // namespace kvt::cli
