// The pieces every kvtstore command shares: its row in the command table,
// flag parsing with the command's own usage, the role key flags, expiry
// flags and the exit codes. Each command lives in a *_commands.cpp file
// beside this one; main.cpp lists them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exit_code.h"
#include "base/flags.h"
#include "publish/publisher.h"
#include "release/bytes32.h"
#include "release/role.h"
#include "release/signer.h"

namespace kvt::kvtstore {

using Args = std::span<const std::string>;

// A subcommand: its word, its argument synopsis, its help text, and the
// function that runs it.
struct Command {
  const char* name;
  const char* synopsis;
  const char* summary;
  int (*run)(const Command&, Args);
};

// The role key flags and the file names demo-keys and -keys DIR use.
struct RoleName {
  Role role;
  const char* name;
};
inline constexpr RoleName kRoleNames[] = {
    {Role::kRoot, "root"},
    {Role::kTimestamp, "timestamp"},
    {Role::kSnapshot, "snapshot"},
    {Role::kEngineTargets, "targets"},
};
const RoleName& NameOf(Role role);

inline constexpr const char* kDefaultRootExpiry = "8760h";
inline constexpr const char* kDefaultReleaseExpiry = "2160h";
inline constexpr const char* kDefaultTimestampExpiry = "168h";

void Print(std::FILE* f, std::string_view text);

// Prints "kvtstore: <error>" and returns kExitFailure.
int Failed(const Error& err);

int64_t NowSeconds();

// A date as the commands print it (UTC, RFC 3339, whole seconds).
std::string Date(int64_t unix_seconds);

// The items of a comma-separated list, empty items dropped.
std::vector<std::string> SplitList(std::string_view list);

// The private key files of a comma-separated list, read (and decrypted)
// in order.
Result<std::vector<SigningKey>> PrivateKeys(std::string_view list);

// The public keys of a comma-separated list of key files or hex public keys,
// in order. With signers given, the private key files among them are read
// (and decrypted) into it as well: those of init's root role sign root v1.
Result<std::vector<Bytes32>> PublicKeys(std::string_view list,
                                        std::vector<SigningKey>* signers = nullptr);

// The key file of role r in a folder of keys, as demo-keys writes it and
// -keys DIR reads it: <role>.key.
std::string RoleKeyFile(std::string_view dir, const RoleName& r);

// Parses args with fs; on -h or a flag error prints the command's usage and
// returns the exit code to end with.
std::optional<int> ParseFlags(const Command& c, FlagSet& fs, Args args,
                              std::vector<std::string>& rest);

// Prints the problem and the command's synopsis; returns kExitUsage.
int UsageError(const Command& c, std::string_view problem);

// The role key lists of init, publish, rotate-root and timestamp: flag
// -<role>-keys, or <role>.key in the folder given by -keys.
struct RoleKeyFlags {
  std::string dir;
  std::string lists[4];

  void Define(FlagSet& fs, std::span<const RoleName> roles, const std::string& what);
  // The list for role, or "" when neither flag names one.
  std::string List(const RoleName& r) const;
  static int Index(Role role);
  // Whether the key file that -keys DIR names for r is not there (a key
  // that -<role>-keys names is never missing here: it is an error).
  bool Missing(const RoleName& r) const;
  // err, explained when the key file that -keys DIR names for r is not
  // there: how -keys names key files, the flag that gives others and, for
  // a role whose threshold (0: not known) needs several keys, that such a
  // change is staged and signed one key holder at a time (unless the
  // command cannot stage: staging false).
  Error Explain(const RoleName& r, const Error& err, int threshold, bool staging = true) const;
};

// The threshold the newest root of the store in folder gives role; 0 when
// it cannot be read.
int StoreThreshold(std::string_view folder, Role role);

// -stage and -dry-run of the commands that change a store.
struct TargetFlags {
  std::string stage;
  bool dry_run = false;

  void Define(FlagSet& fs);
  publish::Target Get() const;
};

// Tells the person at the terminal that another kvtstore holds the store.
void SayWaitingForStore();

// Prints what a change did: its signatures, and where it went (the store,
// a stage with what it still needs, or nowhere on a dry run).
void PrintOutcome(const publish::Outcome& out, const TargetFlags& target, std::string_view what);

// -<flag>: "720h" from now, or "@<unix seconds>".
Result<int64_t> Expiry(std::string_view flag, std::string_view text);

}  // namespace kvt::kvtstore
