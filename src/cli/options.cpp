/*
 * Ties the command line's flags to the fields of Options and builds the usage text from the same
 * flag set, so the help lists what the parser accepts. Values land in the caller's Options as the
 * flags are parsed, and what a flag leaves untouched keeps its initializer there.
 */
#include "cli/options.h"

#include "cli/commands.h"
#include "install/default_component.h"

namespace kvt::cli {

// Defaults named in the help texts are words only. A text flag that was not given leaves its field
// empty, and the code that reads the field has to supply the default.
void DefineFlags(FlagSet& flags, Options& o) {
  flags.String("dir", &o.dir, "install folder (default: the bootstrapper's folder)");
  flags.String("store", &o.store, "engine store URL (http(s)://\u2026/) or local folder");
  flags.Strings("mirror", &o.mirrors,
                "another copy of the engine store (URL or folder) to read from when the store "
                "fails; repeatable");
  flags.String("anchor", &o.anchor,
               "trusted root/1.kvtm of the engine store (default: <dir>/root.kvtm)");
  flags.String("ca-file", &o.ca_file,
               "PEM file of CA certificates an HTTPS store may also chain to, besides the system's");
  // kDefaultComponent appears in the help alone; o.component stays empty unless the flag is given.
  flags.String("component", &o.component,
               "player component (default " + std::string(kDefaultComponent) + ")");
  flags.Int("parallel", &o.parallel, "parallel downloads");
  // Kept as text here, so a malformed rate is not noticed while binding. With 1024-fold units,
  // 1.5M means 1572864 bytes per second.
  flags.String(
      "limit-rate", &o.limit_rate,
      "cap on download bandwidth in bytes per second, such as 500K or 1.5M (K, M, G: 1024-fold; "
      "0: none; default: bootstrap.json's limitRate)");
  flags.Bool("json", &o.json, "print status as JSON lines on stdout");
  // Left at zero, WithWait does not wait for the player.
  flags.Duration("wait", &o.wait, "repair/update: wait up to this long for a running player to exit");
  flags.Bool("no-self-update", &o.no_self_update, "do not stage a newer bootstrapper");
  flags.Bool("wait-exit", &o.wait_exit,
             "launch/run: wait for the player to exit and return its exit code");
  flags.String("auth-url", &o.auth_url,
               "mirovex-auth base URL: obtain a real one-time launch token (default: random placeholder)");
  flags.String("auth-account", &o.auth_account,
               "development: account JSON file {\"Username\",\"Password\"} used to log in to mirovex-auth");
  flags.String("channel", &o.channel,
               "release channel to follow (default: the one chosen with the channel command, else bootstrap.json's)");
  flags.Bool("hold", &o.hold,
             "rollback: stay on the version rolled back to until a release newer than the one left is published");
  flags.Bool("offline-ok", &o.offline_ok,
             "run: start the installed version when the store cannot be reached or its metadata has expired");
}

// Call it after DefineFlags on the same set, or the listing lacks these flags.
std::string UsageText(const FlagSet& flags) {
  return "usage: bootstrap [flags] [" + CommandWords() + "] [-- player args]\n" + flags.Defaults();
}

}  // namespace kvt::cli
