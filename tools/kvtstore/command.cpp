/*
 * Carries a subcommand from its flags to its exit code. A command lets RoleKeyFlags and
 * TargetFlags define their flags, then calls ParseFlags, which hands back either the remaining
 * arguments or the exit code to end with. RoleKeyFlags then turns a role into a list of key files,
 * PrivateKeys reads that list, and Expiry turns a time flag into unix seconds. Define gives the
 * FlagSet pointers to the struct's own members, so the struct must stay in place until parsing is
 * done, and its values mean nothing before that.
 */
#include "command.h"

#include <chrono>

#include "base/format.h"
#include "base/time_format.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/write_text.h"
#include "publish/key_file.h"
#include "publish/publisher.h"
#include "publish/store_state.h"

namespace kvt::kvtstore {

// Index gives the role's position in kRoleNames itself, so the reference points into that static
// table and stays valid for the whole run.
const RoleName& NameOf(Role role) { return kRoleNames[RoleKeyFlags::Index(role)]; }

void Print(std::FILE* f, std::string_view text) { platform::WriteText(f, text); }

int Failed(const Error& err) {
  Print(stderr, "kvtstore: " + err.text() + "\n");
  return kExitFailure;
}

int64_t NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Date(int64_t unix_seconds) { return FormatUnixRFC3339(unix_seconds); }

// Cuts one item off the front per round: "a,,b," yields a, drops the empty item, yields b, and
// stops because nothing is left after the last comma. Spaces are kept as part of an item.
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

// Stops at the first file that cannot be read and returns its error, without the keys read before
// it. An empty list gives no keys and no error, which a dry run of rollout relies on.
Result<std::vector<SigningKey>> PrivateKeys(std::string_view list) {
  std::vector<SigningKey> keys;
  for (const std::string& path : SplitList(list)) {
    TRY_ASSIGN(SigningKey k, publish::ReadPrivateKey(path));
    keys.push_back(k);
  }
  return keys;
}

Result<std::vector<Bytes32>> PublicKeys(std::string_view list,
                                        std::vector<SigningKey>* signers) {
  std::vector<Bytes32> keys;
  for (const std::string& item : SplitList(list)) {
    TRY_ASSIGN(const Bytes32 pub, publish::ReadPublicKey(item));
    keys.push_back(pub);
    // An item that is not a private key file still counts as a public key but adds no signer, so
    // signers can end up shorter than the returned list.
    if (signers != nullptr && publish::IsPrivateKeyFile(item)) {
      TRY_ASSIGN(SigningKey k, publish::ReadPrivateKey(item));
      signers->push_back(k);
    }
  }
  return keys;
}

std::string RoleKeyFile(std::string_view dir, const RoleName& r) {
  return platform::JoinPath({dir, std::string(r.name) + ".key"});
}

// An empty result means the command goes on; 0 is a result too, since help ends the command
// successfully. Callers must therefore test whether there is a value, not whether it is nonzero.
// rest is filled only when the command goes on.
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

void RoleKeyFlags::Define(FlagSet& fs, std::span<const RoleName> roles, const std::string& what) {
  fs.String("keys", &dir,
            "folder holding <role>.key files (as demo-keys writes them), for roles not given below");
  for (const RoleName& r : roles) {
    fs.String(std::string(r.name) + "-keys", &lists[Index(r.role)],
              Sprintf("comma-separated %s for the %s role", what, RoleString(r.role)));
  }
}

// The role's own flag wins over the -keys folder, even when that folder holds a key for the role.
std::string RoleKeyFlags::List(const RoleName& r) const {
  if (!lists[Index(r.role)].empty()) return lists[Index(r.role)];
  if (!dir.empty()) return RoleKeyFile(dir, r);
  return "";
}

bool RoleKeyFlags::Missing(const RoleName& r) const {
  return lists[Index(r.role)].empty() && !dir.empty() && !platform::FileExists(RoleKeyFile(dir, r));
}

Error RoleKeyFlags::Explain(const RoleName& r, const Error& err, int threshold,
                            bool staging) const {
  if (!Missing(r)) return err;
  std::string text = err.text();
  // An unknown threshold arrives as 0 and so takes the other branch, which explains how key files
  // are named.
  if (threshold >= 2 && staging) {
    text += Sprintf(
        "; the %s role needs %d signatures, by keys that several people hold: stage "
        "the change with -stage DIR instead, then each key holder adds a signature "
        "with kvtstore sign -stage DIR -key FILE, and kvtstore commit writes it",
        RoleString(r.role), threshold);
  } else {
    text += Sprintf(
        "; -keys %s reads one key file per role, named <role>.key (root.key, "
        "timestamp.key, snapshot.key, targets.key, as kvtstore demo-keys writes "
        "them): give key files of other names with -%s-keys LIST",
        dir, r.name);
    if (staging) {
      text +=
          "; with keys held by several people, stage the change with -stage DIR and add "
          "their signatures with kvtstore sign";
    }
  }
  return Error(text);
}

int StoreThreshold(std::string_view folder, Role role) {
  const auto st = publish::LoadStore(folder);
  if (!st) return 0;
  const auto it = st->root.roles.find(role);
  return it == st->root.roles.end() ? 0 : it->second.threshold;
}

// The result indexes both kRoleNames and lists, so the loop bound, the table and the array must
// grow together when a role is added.
int RoleKeyFlags::Index(Role role) {
  for (int i = 0; i < 4; ++i) {
    if (kRoleNames[i].role == role) return i;
  }
  return 0;
}

void TargetFlags::Define(FlagSet& fs) {
  fs.String("stage", &stage,
            "write the change into this new stage folder instead of the store (a release's "
            "objects and patches too), for kvtstore sign and kvtstore commit");
  fs.Bool("dry-run", &dry_run, "check everything and print what would be written; write nothing");
}

publish::Target TargetFlags::Get() const {
  return publish::Target{.stage = stage, .dry_run = dry_run, .now = 0,
                         .on_lock_wait = SayWaitingForStore};
}

void SayWaitingForStore() {
  Print(stderr, "kvtstore: another kvtstore is changing the store; waiting for it to finish\n");
}

void PrintOutcome(const publish::Outcome& out, const TargetFlags& target, std::string_view what) {
  std::string text;
  if (out.leftovers_removed > 0) {
    text += Sprintf("removed %d temporary files that an interrupted kvtstore left in the store\n",
                    out.leftovers_removed);
  }
  for (const std::string& line : out.signed_lines) text += line + "\n";
  // A dry run is tested first, so it reports that nothing was written whatever the outcome says
  // about staging or committing.
  if (target.dry_run) {
    text += Sprintf("dry run: nothing written; %s would be committed\n", what);
  } else if (out.staged) {
    text += Sprintf("staged in %s (the store is unchanged):\n%s", target.stage, out.stage_status);
    text += Sprintf("next: kvtstore sign -stage %s -key KEY for each missing signature, then "
                    "kvtstore commit -stage %s -store STORE\n",
                    target.stage, target.stage);
  } else if (out.committed) {
    text += Sprintf("committed %s into the store\n", what);
  }
  Print(stdout, text);
}

Result<int64_t> Expiry(std::string_view flag, std::string_view text) {
  // A duration counts from this call: "720h" becomes the current time plus 2,592,000 seconds. An
  // error is prefixed with the flag's name, such as "-expires".
  auto at = publish::ParseExpiry(text, NowSeconds());
  if (!at) return Fail(Wrap("-" + std::string(flag), at.error()));
  return at;
}

}  // namespace kvt::kvtstore
