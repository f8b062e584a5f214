// Session: what start-up hands to the command that ends the run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/channel_choice.h"
#include "cli/command_line.h"
#include "cli/config.h"
#include "cli/options.h"
#include "base/context.h"
#include "base/exit_code.h"
#include "base/time_format.h"
#include "platform/cancel_file.h"
#include "platform/file_system.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "install/install_layout.h"
#include "install/installer.h"
#include "launch/launch_token.h"
#include "status/reporter.h"

namespace kvt::cli {

// Where the run's output goes: standard output for what programs read,
// standard error for what people read. Each call writes whole lines.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// How the running executable gives way to a staged bootstrapper at start.
struct SelfSwap {
  // The system's way, unless a test build asks for the other.
  platform::ExecutableSwap how = platform::kExecutableSwap;
  // The file system the swap goes through; the machine's when null.
  platform::FileSystem* fs = nullptr;
};

struct Session {
  const Console* console = nullptr;
  Options options;
  CommandLine command;
  std::string executable;  // empty when it could not be determined
  SelfSwap self_swap;
  std::string root;        // the install folder
  Config config;
  ChannelChoice channel;   // the release channel followed; install.channel is its name
  std::string usage;       // the usage text
  std::unique_ptr<Reporter> reporter;
  InstallLayout layout;          // of root
  InstallerSettings install;     // the store's part is set by the store set-up
  LaunchTokenFunc launch_token;  // set when an account is configured

  // How the run ended, beyond its exit code, for the status file's last
  // write: the player's exit code when the run waited for it.
  std::optional<int> player_exit_code;
  // A usage or configuration error ended start-up (exit code 2). The status
  // file then keeps the last real outcome: the exit code tells the caller.
  bool setup_failed = false;

  // The run's installer, as the settings now stand.
  Installer MakeInstaller() const { return Installer(layout, install); }

  // Set up for the commands that use the store: the context Ctrl+C cancels,
  // the scope that routes Ctrl+C to it, the watch of launcher/cancel that
  // cancels it as well, and when that was.
  Context interrupt_ctx;
  std::unique_ptr<platform::InterruptScope> interrupt;
  std::unique_ptr<platform::CancelFileWatch> cancel_watch;
  SystemTime store_ready{};
};

// A start-up error (exit code 2): told on the console only.
inline int SetUpFailed(Session& s, std::string_view text) {
  s.console->err(std::string(text) + "\n");
  s.setup_failed = true;
  return kExitUsage;
}

}  // namespace kvt::cli
