// kvtstore: the store publisher. Makes and maintains the signed engine store
// the bootstrapper installs from: keys, the trust anchor, releases, root key
// rotation, timestamp re-signing, and a readable view of any metadata file.
// Each subcommand is one row of kCommands; main dispatches and maps the
// outcome to the exit code: 0 success, 1 failure, 2 usage error.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/format.h"
#include "base/time_format.h"
#include "inspect.h"
#include "key_file.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "publisher.h"
#include "release/content_address.h"
#include "store_state.h"

namespace kvt::kvtstore {
namespace {

using Args = std::span<const std::string>;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Role key flags and the file names demo-keys and -keys DIR use.
struct RoleName {
  Role role;
  const char* name;
};
constexpr RoleName kRoleNames[] = {
    {Role::kRoot, "root"},
    {Role::kTimestamp, "timestamp"},
    {Role::kSnapshot, "snapshot"},
    {Role::kEngineTargets, "targets"},
};

constexpr const char* kDefaultRootExpiry = "8760h";
constexpr const char* kDefaultReleaseExpiry = "2160h";
constexpr const char* kDefaultTimestampExpiry = "168h";

void Print(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

int Failed(const Error& err) {
  Print(stderr, "kvtstore: " + err.text() + "\n");
  return kExitFailure;
}

int64_t NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Date(int64_t unix_seconds) { return FormatRFC3339At(unix_seconds, 0, false, 0, true); }

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

Result<std::vector<SigningKey>> PrivateKeys(std::string_view list) {
  std::vector<SigningKey> keys;
  for (const std::string& path : SplitList(list)) {
    TRY_ASSIGN(SigningKey k, ReadPrivateKey(path));
    keys.push_back(k);
  }
  return keys;
}

// A subcommand: its word, its argument synopsis, one line of help, and the
// function that runs it.
struct Command {
  const char* name;
  const char* synopsis;
  const char* summary;
  int (*run)(const Command&, Args);
};

// Parses args with fs; on -h or a flag error prints the command's usage and
// returns the exit code to end with.
std::optional<int> ParseFlags(const Command& c, FlagSet& fs, Args args,
                              std::vector<std::string>& rest) {
  const FlagSet::Parsed p = fs.Parse(args);
  if (p.outcome == FlagSet::Outcome::kOk) {
    rest = p.rest;
    return std::nullopt;
  }
  std::string text;
  if (p.outcome == FlagSet::Outcome::kError) text = p.error + "\n";
  text += Sprintf("usage: kvtstore %s %s\n\n%s\n\nflags:\n", c.name, c.synopsis, c.summary) +
          fs.Defaults();
  Print(stderr, text);
  return p.outcome == FlagSet::Outcome::kHelp ? 0 : kExitUsage;
}

int UsageError(const Command& c, std::string_view problem) {
  Print(stderr,
        Sprintf("kvtstore %s: %s\nusage: kvtstore %s %s\n", c.name, problem, c.name, c.synopsis));
  return kExitUsage;
}

// The role key lists of init, publish, rotate-root and timestamp: flag
// -<role>-keys, or <role>.key in the folder given by -keys.
struct RoleKeyFlags {
  std::string dir;
  std::string lists[4];

  void Define(FlagSet& fs, std::span<const RoleName> roles, const std::string& what) {
    fs.String(
        "keys", &dir,
        "folder holding <role>.key files (as demo-keys writes them), for roles not given below");
    for (const RoleName& r : roles) {
      fs.String(std::string(r.name) + "-keys", &lists[Index(r.role)],
                Sprintf("comma-separated %s for the %s role", what, RoleString(r.role)));
    }
  }
  // The list for role, or "" when neither flag names one.
  std::string List(const RoleName& r) const {
    if (!lists[Index(r.role)].empty()) return lists[Index(r.role)];
    if (!dir.empty()) return platform::JoinPath({dir, std::string(r.name) + ".key"});
    return "";
  }
  static int Index(Role role) {
    for (int i = 0; i < 4; ++i) {
      if (kRoleNames[i].role == role) return i;
    }
    return 0;
  }
};

const RoleName& NameOf(Role role) { return kRoleNames[RoleKeyFlags::Index(role)]; }

// -expires: "720h" from now, or "@<unix seconds>".
Result<int64_t> Expiry(std::string_view flag, std::string_view text) {
  auto at = ParseExpiry(text, NowSeconds());
  if (!at) return Fail(Wrap("-" + std::string(flag), at.error()));
  return at;
}

int RunKeygen(const Command& c, Args args) {
  FlagSet fs;
  std::string out;
  fs.String("out", &out,
            "the private key file to create (mode 0600); the public key goes to FILE.pub");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (out.empty() || !rest.empty()) return UsageError(c, "want -out FILE and nothing else");
  auto key = NewKey();
  if (!key) return Failed(key.error());
  if (auto st = WriteKeyPair(out, *key); !st) return Failed(st.error());
  Print(stdout, Sprintf("public key: %s\nkey id: %s\nwrote %s (private, mode 0600) and %s.pub\n",
                        Hex(key->public_key), Hex(key->key_id), out, out));
  return 0;
}

int RunDemoKeys(const Command& c, Args args) {
  FlagSet fs;
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (rest.size() != 1) return UsageError(c, "want one folder");
  const std::string& dir = rest[0];
  for (const RoleName& r : kRoleNames) {
    const std::string path = platform::JoinPath({dir, std::string(r.name) + ".key"});
    if (platform::FileExists(path) || platform::FileExists(path + ".pub")) {
      return Failed(Errorf("%s already exists; refusing to replace a key", path));
    }
  }
  if (auto st = platform::MakeDirs(dir); !st) return Failed(st.error());
  std::string report;
  for (const RoleName& r : kRoleNames) {
    const std::string path = platform::JoinPath({dir, std::string(r.name) + ".key"});
    auto key = NewKey();
    if (!key) return Failed(key.error());
    if (auto st = WriteKeyPair(path, *key); !st) return Failed(st.error());
    report += Sprintf("%s key id %s (%s)\n", RoleString(r.role), Hex(key->key_id), path);
  }
  Print(stdout, report);
  return 0;
}

int RunInit(const Command& c, Args args) {
  FlagSet fs;
  InitOptions opt;
  RoleKeyFlags keys;
  int64_t thresholds[4] = {1, 1, 1, 1};
  std::string expires = kDefaultRootExpiry;
  fs.String("store", &opt.store, "the store folder (created when missing)");
  keys.Define(fs, kRoleNames,
              "key files or hex public keys (private root key files also sign root v1)");
  for (const RoleName& r : kRoleNames) {
    fs.Int(std::string(r.name) + "-threshold", &thresholds[RoleKeyFlags::Index(r.role)],
           Sprintf("how many %s keys must sign", RoleString(r.role)));
  }
  fs.String("expires", &expires,
            "expiry of root v1: a duration from now, or @ and seconds since 1970");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (opt.store.empty() || !rest.empty()) return UsageError(c, "want -store DIR and no arguments");

  for (const RoleName& r : kRoleNames) {
    const std::string list = keys.List(r);
    if (list.empty())
      return UsageError(c, Sprintf("no %s keys: give -%s-keys or -keys DIR", r.name, r.name));
    KeySet set;
    const int64_t t = thresholds[RoleKeyFlags::Index(r.role)];
    if (t < 1 || t > 255)
      return UsageError(c, Sprintf("-%s-threshold %d is not between 1 and 255", r.name, t));
    set.threshold = static_cast<uint8_t>(t);
    for (const std::string& item : SplitList(list)) {
      auto pub = ReadPublicKey(item);
      if (!pub) return Failed(pub.error());
      set.public_keys.push_back(*pub);
      if (r.role == Role::kRoot && IsPrivateKeyFile(item)) {
        auto k = ReadPrivateKey(item);
        if (!k) return Failed(k.error());
        opt.signers.push_back(*k);
      }
    }
    opt.roles[r.role] = std::move(set);
  }
  auto at = Expiry("expires", expires);
  if (!at) return Failed(at.error());
  opt.expires = *at;

  auto root = InitStore(opt);
  if (!root) return Failed(root.error());
  Print(stdout, Sprintf("root v1 (the trust anchor) written to %s, expires %s\n",
                        StorePath(opt.store, "root/1.kvtm"), Date(root->expires)));
  return 0;
}

int RunPublish(const Command& c, Args args) {
  FlagSet fs;
  PublishOptions opt;
  RoleKeyFlags keys;
  int64_t version = 0;
  std::string expires = kDefaultReleaseExpiry, ts_expires = kDefaultTimestampExpiry;
  fs.String("store", &opt.store, "the store folder");
  keys.Define(fs, std::span(kRoleNames).subspan(1), "private key files");
  fs.String("build-id", &opt.build_id, "build identifier shown to users (default build-<version>)");
  fs.String("channel", &opt.channel, "release channel name");
  fs.Int("version", &version, "engine targets version (default: the current one plus 1)");
  fs.String("expires", &expires, "expiry of the engine targets and the snapshot");
  fs.String("timestamp-expires", &ts_expires, "expiry of the timestamp");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (opt.store.empty()) return UsageError(c, "want -store DIR");
  if (rest.empty()) return UsageError(c, "want at least one component NAME=DIR");
  if (version < 0 || version > UINT32_MAX) return UsageError(c, "-version is out of range");
  if (version > 0) opt.version = static_cast<uint32_t>(version);

  // Components: NAME=DIR, each followed by its own flags.
  Args left = rest;
  while (!left.empty()) {
    const std::string& spec = left[0];
    const size_t eq = spec.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size()) {
      return UsageError(c, Sprintf("component %q: want NAME=DIR", spec));
    }
    ComponentSource src{spec.substr(0, eq), spec.substr(eq + 1), "", {}};
    FlagSet cfs;
    std::string exec;
    cfs.String("entry", &src.entry, "path of the component's executable within DIR");
    cfs.String("exec", &exec, "comma-separated paths within DIR to mark executable");
    const FlagSet::Parsed p = cfs.Parse(left.subspan(1));
    if (p.outcome != FlagSet::Outcome::kOk) {
      return UsageError(
          c, Sprintf("component %s: %s\ncomponent flags:\n%s", src.name,
                     p.outcome == FlagSet::Outcome::kHelp ? "help" : p.error, cfs.Defaults()));
    }
    src.exec = SplitList(exec);
    opt.components.push_back(std::move(src));
    left = left.subspan(left.size() - p.rest.size());
  }

  for (const RoleName& r : std::span(kRoleNames).subspan(1)) {
    const std::string list = keys.List(r);
    if (list.empty())
      return UsageError(c, Sprintf("no %s keys: give -%s-keys or -keys DIR", r.name, r.name));
    auto k = PrivateKeys(list);
    if (!k) return Failed(k.error());
    (r.role == Role::kTimestamp  ? opt.timestamp_keys
     : r.role == Role::kSnapshot ? opt.snapshot_keys
                                 : opt.targets_keys) = std::move(*k);
  }
  auto at = Expiry("expires", expires);
  if (!at) return Failed(at.error());
  opt.expires = *at;
  auto ts_at = Expiry("timestamp-expires", ts_expires);
  if (!ts_at) return Failed(ts_at.error());
  opt.timestamp_expires = *ts_at;

  auto out = Publish(opt);
  if (!out) return Failed(out.error());
  int64_t files = 0;
  for (const Component& comp : out->engine.components)
    files += static_cast<int64_t>(comp.files.size());
  Print(stdout,
        Sprintf("engine targets v%d (%s): %d components, %d files; %d objects written, %d already "
                "present\nsnapshot v%d, timestamp v%d; expires %s, timestamp expires %s\n",
                out->engine.version, out->engine.build_id, out->engine.components.size(), files,
                out->objects.written, out->objects.present, out->snapshot_version,
                out->timestamp_version, Date(opt.expires), Date(opt.timestamp_expires)));
  return 0;
}

int RunRotateRoot(const Command& c, Args args) {
  FlagSet fs;
  RotateOptions opt;
  RoleKeyFlags keys;
  std::string sign;
  int64_t thresholds[4] = {0, 0, 0, 0};
  std::string expires = kDefaultRootExpiry;
  fs.String("store", &opt.store, "the store folder");
  fs.String("sign", &sign,
            "comma-separated private key files: a threshold of the old and of the new root keys");
  keys.Define(fs, kRoleNames, "key files or hex public keys, replacing the role's keys");
  for (const RoleName& r : kRoleNames) {
    fs.Int(std::string(r.name) + "-threshold", &thresholds[RoleKeyFlags::Index(r.role)],
           Sprintf("new threshold of the %s role (default: 1 with new keys, else unchanged)",
                   RoleString(r.role)));
  }
  fs.String("expires", &expires, "expiry of the new root");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (opt.store.empty() || sign.empty() || !rest.empty()) {
    return UsageError(c, "want -store DIR, -sign KEYS and no arguments");
  }
  auto signers = PrivateKeys(sign);
  if (!signers) return Failed(signers.error());
  opt.signers = std::move(*signers);

  auto st = LoadStore(opt.store);
  if (!st) return Failed(st.error());
  for (const RoleName& r : kRoleNames) {
    const std::string list = keys.List(r);
    const int64_t t = thresholds[RoleKeyFlags::Index(r.role)];
    if (list.empty() && t == 0) continue;
    if (t < 0 || t > 255)
      return UsageError(c, Sprintf("-%s-threshold %d is not between 1 and 255", r.name, t));
    KeySet set;
    if (list.empty()) {
      // A new threshold over the role's current keys.
      const auto it = st->root.roles.find(r.role);
      if (it != st->root.roles.end()) {
        for (const Bytes32& id : it->second.key_ids) {
          if (auto pub = st->root.FindKey(id)) set.public_keys.push_back(*pub);
        }
      }
    } else {
      for (const std::string& item : SplitList(list)) {
        auto pub = ReadPublicKey(item);
        if (!pub) return Failed(pub.error());
        set.public_keys.push_back(*pub);
      }
    }
    set.threshold = static_cast<uint8_t>(t == 0 ? 1 : t);
    opt.changes[r.role] = std::move(set);
  }
  auto at = Expiry("expires", expires);
  if (!at) return Failed(at.error());
  opt.expires = *at;

  auto root = RotateRoot(opt);
  if (!root) return Failed(root.error());
  std::string text =
      Sprintf("root v%d written to %s, expires %s\n", root->version,
              StorePath(opt.store, Sprintf("root/%d.kvtm", root->version)), Date(root->expires));
  // Files already in the store were signed by the keys a rotation replaced;
  // clients refuse them under the new root until they are signed again.
  const auto changed = [&](Role role) {
    const auto find = [&](const Root& r) {
      const auto it = r.roles.find(role);
      return it == r.roles.end() ? RoleKeys{} : it->second;
    };
    return !find(st->root).Equal(find(*root));
  };
  if (changed(Role::kSnapshot) || changed(Role::kEngineTargets)) {
    text +=
        "note: the snapshot or engine-targets keys changed; clients refuse the current release "
        "until "
        "kvtstore publish signs a new one with them\n";
  } else if (changed(Role::kTimestamp)) {
    text +=
        "note: the timestamp keys changed; clients refuse the current timestamp until kvtstore "
        "timestamp "
        "(or publish) signs a new one with them\n";
  }
  if (root->version > 65) {
    text +=
        "note: clients walk at most 64 roots beyond their trust anchor; those anchored at root v1 "
        "stop at "
        "root v65, so ship them a newer anchor\n";
  }
  Print(stdout, text);
  return 0;
}

int RunTimestamp(const Command& c, Args args) {
  FlagSet fs;
  TimestampOptions opt;
  RoleKeyFlags keys;
  std::string expires = kDefaultTimestampExpiry;
  fs.String("store", &opt.store, "the store folder");
  keys.Define(fs, std::span(kRoleNames).subspan(1, 1), "private key files");
  fs.String("expires", &expires, "expiry of the new timestamp");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (opt.store.empty() || !rest.empty()) return UsageError(c, "want -store DIR and no arguments");
  const std::string list = keys.List(NameOf(Role::kTimestamp));
  if (list.empty()) return UsageError(c, "no timestamp keys: give -timestamp-keys or -keys DIR");
  auto k = PrivateKeys(list);
  if (!k) return Failed(k.error());
  opt.keys = std::move(*k);
  auto at = Expiry("expires", expires);
  if (!at) return Failed(at.error());
  opt.expires = *at;

  auto t = ResignTimestamp(opt);
  if (!t) return Failed(t.error());
  Print(stdout, Sprintf("timestamp v%d (snapshot v%d), expires %s\n", t->version,
                        t->snapshot.version, Date(t->expires)));
  return 0;
}

int RunInspect(const Command& c, Args args) {
  FlagSet fs;
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (rest.size() != 1) return UsageError(c, "want one file");
  auto data = platform::ReadFile(rest[0]);
  if (!data) return Failed(data.error());
  auto json = InspectJson(*data);
  if (!json) return Failed(Wrap(rest[0], json.error()));
  Print(stdout, *json);
  return 0;
}

constexpr Command kCommands[] = {
    {"keygen", "-out FILE",
     "Creates a new Ed25519 key pair: FILE (private, mode 0600) and FILE.pub.", RunKeygen},
    {"demo-keys", "DIR",
     "Creates one key pair per role in DIR: root.key, timestamp.key, snapshot.key and targets.key.",
     RunDemoKeys},
    {"init", "-store DIR (-keys DIR | -<role>-keys LIST ...) [flags]",
     "Creates a store whose root/1.kvtm, the trust anchor, grants each role its keys.", RunInit},
    {"publish",
     "-store DIR (-keys DIR | -<role>-keys LIST ...) [flags] NAME=DIR [-entry PATH] [-exec LIST] "
     "...",
     "Publishes a release: every file of each component folder as an object, new engine targets,\n"
     "snapshot and timestamp. The timestamp is written last.\n\n"
     "Each component is NAME=DIR followed by its own flags:\n"
     "  -entry PATH   the component's executable within DIR (marked executable)\n"
     "  -exec LIST    comma-separated paths within DIR to mark executable; files executable on\n"
     "                disk are marked anyway",
     RunPublish},
    {"rotate-root", "-store DIR -sign LIST [-<role>-keys LIST] [-<role>-threshold N] [flags]",
     "Writes the next root, with new keys for the roles given, signed by -sign.", RunRotateRoot},
    {"timestamp", "-store DIR (-keys DIR | -timestamp-keys LIST) [-expires WHEN]",
     "Re-signs the current timestamp with the next version and a new expiry.", RunTimestamp},
    {"inspect", "FILE", "Prints a .kvtm metadata file as JSON.", RunInspect},
};

std::string Usage() {
  std::string text =
      "usage: kvtstore COMMAND [flags] [args]\n\n"
      "Makes and maintains a signed engine store in a folder.\n\ncommands:\n";
  for (const Command& c : kCommands) {
    const std::string name = c.name;
    text +=
        "  " + name + std::string(name.size() < 13 ? 13 - name.size() : 1, ' ') + c.synopsis + "\n";
  }
  text +=
      "\n'kvtstore COMMAND -h' describes a command's flags. Roles are root, timestamp, snapshot "
      "and targets\n"
      "(engine targets); LIST is comma-separated. WHEN (-expires) is a duration from now such as "
      "720h, or @\n"
      "and seconds since 1970. Private key files are 0600 and never printed.\n";
  return text;
}

int Main(Args args) {
  if (args.empty()) {
    Print(stderr, Usage());
    return kExitUsage;
  }
  if (args[0] == "-h" || args[0] == "-help" || args[0] == "--help" || args[0] == "help") {
    Print(stdout, Usage());
    return 0;
  }
  for (const Command& c : kCommands) {
    if (args[0] == c.name) return c.run(c, args.subspan(1));
  }
  Print(stderr, Sprintf("kvtstore: unknown command %q\n", args[0]) + Usage());
  return kExitUsage;
}

}  // namespace
}  // namespace kvt::kvtstore

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kvt::kvtstore::Main(args);
}
