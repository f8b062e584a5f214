/*
 * Runs the four commands that change a store or stage a change to it: create it, publish a
 * release, rotate the root and renew the timestamp. The runners share one shape: flags fill an
 * options struct, the arguments are checked, keys are read and expiries resolved, and one
 * publisher call does the work. Usage errors come before that call, so they leave the store alone.
 * The call's result then supplies the report, and PrintOutcome ends it with where the change went.
 * Numbers that need a range check are parsed into a wider local variable first.
 */
#include <algorithm>
#include <charconv>
#include <thread>

#include "command.h"
#include "commands.h"

#include "base/format.h"
#include "platform/terminal.h"
#include "publish/folder_store.h"
#include "publish/key_file.h"
#include "publish/publisher.h"
#include "publish/store_state.h"
#include "release/content_address.h"

namespace kvt::kvtstore {

using namespace kvt::publish;

int RunInit(const Command& c, Args args) {
  FlagSet fs;
  InitOptions opt;
  RoleKeyFlags keys;
  // Indexed by RoleKeyFlags::Index, like the key lists. A role without a threshold flag needs one
  // signature.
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
  TargetFlags target;
  target.Define(fs);
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (opt.store.empty() || !rest.empty()) return UsageError(c, "want -store DIR and no arguments");

  for (const RoleName& r : kRoleNames) {
    const std::string list = keys.List(r);
    if (list.empty())
      return UsageError(c, Sprintf("no %s keys: give -%s-keys or -keys DIR", r.name, r.name));
    KeySet set;
    const int64_t t = thresholds[RoleKeyFlags::Index(r.role)];
    // Checked while still 64 bits wide: cast to uint8_t, 256 would turn into 0 and 257 into 1.
    if (t < 1 || t > 255)
      return UsageError(c, Sprintf("-%s-threshold %d is not between 1 and 255", r.name, t));
    set.threshold = static_cast<uint8_t>(t);
    // Only the root role passes opt.signers, since root keys sign root v1; private key files
    // listed for the other roles give just their public half.
    auto pubs = PublicKeys(list, r.role == Role::kRoot ? &opt.signers : nullptr);
    if (!pubs) return Failed(pubs.error());
    set.public_keys = std::move(*pubs);
    opt.roles[r.role] = std::move(set);
  }
  opt.target = target.Get();
  auto at = Expiry("expires", expires);
  if (!at) return Failed(at.error());
  opt.expires = *at;

  auto init = InitStore(opt);
  if (!init) return Failed(init.error());
  Print(stdout, Sprintf("root v1 (the trust anchor, %s), expires %s\n",
                        StorePath(opt.store, "root/1.kvtm"), Date(init->root.expires)));
  PrintOutcome(init->outcome, target, "root v1");
  return 0;
}

int RunPublish(const Command& c, Args args) {
  FlagSet fs;
  PublishOptions opt;
  RoleKeyFlags keys;
  // 0 stands for not given, even when typed, and leaves opt.version as it was, so that the version
  // becomes the current one plus 1.
  int64_t version = 0;
  std::string expires = kDefaultReleaseExpiry, ts_expires = kDefaultTimestampExpiry;
  fs.String("store", &opt.store, "the store folder");
  // Skips row 0, the root: a release is signed with the timestamp, snapshot and targets keys only.
  // The slices in this function and in RunTimestamp depend on the row order of kRoleNames.
  keys.Define(fs, std::span(kRoleNames).subspan(1), "private key files");
  fs.String("build-id", &opt.build_id, "build identifier shown to users (default build-<version>)");
  fs.String("channel", &opt.channel, "release channel name");
  fs.Int("version", &version, "engine targets version (default: the current one plus 1)");
  fs.String("expires", &expires, "expiry of the engine targets and the snapshot");
  fs.String("timestamp-expires", &ts_expires, "expiry of the timestamp");
  std::string drop;
  fs.String("drop", &drop,
            "comma-separated components of the current release to leave out (components not "
            "given are otherwise kept as they are)");
  fs.Bool("allow-unchanged", &opt.allow_unchanged,
          "publish a new version even when no component changed");
  // Three cases end up in opt.patch_from: default leaves it untouched, none sets an empty list,
  // and a list such as 4,5 sets those versions.
  std::string patch_from = "default";
  fs.String("patch-from", &patch_from,
            Sprintf("comma-separated engine targets versions to make binary patches from, or none "
                    "(default: the %d newest earlier releases)",
                    kDefaultPatchFromCount));
  int64_t patch_level = opt.patch_options.level;
  fs.Int("patch-level", &patch_level, "zstd level of the binary patches (1 to 22)");
  TargetFlags target;
  target.Define(fs);
  std::vector<std::string> rest;
  // Parsing has to stop at the first NAME=DIR, so that the flags after it stay in rest for the
  // component loop below.
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (opt.store.empty()) return UsageError(c, "want -store DIR");
  if (rest.empty()) return UsageError(c, "want at least one component NAME=DIR");
  // The flag is read as 64 bits so that a negative number or one above 4294967295 is refused here
  // and not wrapped by the cast.
  if (version < 0 || version > UINT32_MAX) return UsageError(c, "-version is out of range");
  if (version > 0) opt.version = static_cast<uint32_t>(version);
  if (patch_level < 1 || patch_level > 22) return UsageError(c, "-patch-level: want 1 to 22");
  opt.patch_options.level = static_cast<int>(patch_level);
  // hardware_concurrency may return 0 when the count is unknown; max keeps at least one thread.
  opt.patch_options.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (patch_from == "none") {
    opt.patch_from = std::vector<uint32_t>{};
  } else if (patch_from != "default") {
    std::vector<uint32_t> versions;
    for (const std::string& v : SplitList(patch_from)) {
      uint32_t n = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // from_chars stops at the first non-digit without an error, so 4x is caught by the end
      // check. A number too large for 32 bits sets ec, a minus sign is no digit for an unsigned
      // type, and version 0 is refused.
      if (ec != std::errc() || end != v.data() + v.size() || n == 0) {
        return UsageError(c, Sprintf("-patch-from %q: want engine targets versions such as 4,5, or none", v));
      }
      versions.push_back(n);
    }
    opt.patch_from = std::move(versions);
  }

  // Components: NAME=DIR, each followed by its own flags.
  Args left = rest;
  while (!left.empty()) {
    const std::string& spec = left[0];
    const size_t eq = spec.find('=');
    // Splits at the first equals sign, so app=a=b names app with the folder a=b. An empty name or
    // folder is refused: =dir has eq 0, and app= has eq + 1 equal to its size.
    if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size()) {
      return UsageError(c, Sprintf("component %q: want NAME=DIR", spec));
    }
    ComponentSource src{spec.substr(0, eq), spec.substr(eq + 1), "", {}};
    // A new flag set and a new exec in each round keep one component's flags from reaching the
    // next.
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
    // Moves past the component word and the flags Parse used. With "app=a -entry x lib=b", left
    // holds 4 items and p.rest 1, so subspan(3) starts at lib=b. At least the component word goes
    // each time, so the loop ends.
    left = left.subspan(left.size() - p.rest.size());
  }

  opt.drop = SplitList(drop);
  opt.target = target.Get();
  for (const RoleName& r : std::span(kRoleNames).subspan(1)) {
    const std::string list = keys.List(r);
    // Missing keys are fine for a stage, which is signed later, and for a dry run. PrivateKeys
    // then gets an empty list and returns no keys, not an error.
    if (list.empty() && target.stage.empty() && !target.dry_run)
      return UsageError(c, Sprintf("no %s keys: give -%s-keys or -keys DIR (or -stage DIR to "
                                   "sign later)",
                                   r.name, r.name));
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
  // Progress depends on stderr, so sending stdout to a file doesn't turn it off.
  opt.show_progress = platform::IsTerminal(stderr);

  auto out = Publish(opt);
  if (!out) return Failed(out.error());
  int64_t files = 0;
  for (const Component& comp : out->engine.components)
    files += static_cast<int64_t>(comp.files.size());
  std::string text =
      Sprintf("engine targets v%d (%s): %d components, %d files, %d bytes signed\n",
              out->engine.version, out->engine.build_id, out->engine.components.size(), files,
              out->engine_file_size);
  if (!out->kept.empty()) {
    std::string names;
    for (const std::string& n : out->kept) names += (names.empty() ? "" : ", ") + n;
    text += "kept from the current release: " + names + " (-drop NAME leaves one out)\n";
  }
  for (const std::string& n : out->dropped) text += "dropped: " + n + "\n";
  if (target.dry_run) {
    text += Sprintf("%d files with content the store does not hold yet\n", out->new_files);
  } else {
    text += Sprintf("%d objects written, %d already present\n", out->objects.written,
                    out->objects.present);
  }
  if (!out->patches.from.empty()) {
    std::string from;
    for (const uint32_t v : out->patches.from) from += Sprintf("%sv%d", from.empty() ? "" : ", ", v);
    if (target.dry_run) {
      text += "binary patches from " + from + "\n";
    } else {
      const PatchCounts& p = out->patches;
      text += Sprintf("binary patches from %s: %d written, %d already present, %d not worth keeping; "
                      "%d bytes in place of %d\n",
                      from, p.made, p.present, p.not_worth, p.patch_bytes, p.object_bytes);
      for (const std::string& rel : p.replaced) {
        text += "replaced " + rel + ": not what the patch indexes record for it; made anew\n";
      }
    }
  }
  text += Sprintf("snapshot v%d, timestamp v%d; expires %s, timestamp expires %s\n",
                  out->snapshot_version, out->timestamp_version, Date(opt.expires),
                  Date(opt.timestamp_expires));
  Print(stdout, text);
  PrintOutcome(out->outcome, target, "the release");
  return 0;
}

int RunRotateRoot(const Command& c, Args args) {
  FlagSet fs;
  RotateOptions opt;
  RoleKeyFlags keys;
  std::string sign;
  // 0 means no threshold flag; the loop below has to tell that from a chosen value, so the default
  // isn't 1 as in RunInit.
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
  TargetFlags target;
  target.Define(fs);
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (opt.store.empty() || !rest.empty() ||
      (sign.empty() && target.stage.empty() && !target.dry_run)) {
    return UsageError(c, "want -store DIR, -sign KEYS (or -stage DIR to sign later) and no "
                         "arguments");
  }
  opt.target = target.Get();
  auto signers = PrivateKeys(sign);
  if (!signers) return Failed(signers.error());
  opt.signers = std::move(*signers);

  // The current root is needed twice: for the keys of a role that only gets a new threshold, and
  // to see afterwards which roles changed.
  auto st = LoadStore(opt.store);
  if (!st) return Failed(st.error());
  for (const RoleName& r : kRoleNames) {
    // With -keys DIR this list is never empty, so each role without its own key flag takes new
    // keys from the folder. A role's current keys are kept only when neither flag names any.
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
        // The role entry holds key ids, not keys, so each id is looked up in the current root to
        // get the public key.
        for (const Bytes32& id : it->second.key_ids) {
          if (auto pub = st->root.FindKey(id)) set.public_keys.push_back(*pub);
        }
      }
    } else {
      auto pubs = PublicKeys(list);
      if (!pubs) return Failed(pubs.error());
      set.public_keys = std::move(*pubs);
    }
    // t is 0 here only when new keys were given, and the threshold then becomes 1 whatever the old
    // one was: replacing the keys of a role that needed 2 signatures, without a threshold flag,
    // leaves it needing 1.
    set.threshold = static_cast<uint8_t>(t == 0 ? 1 : t);
    opt.changes[r.role] = std::move(set);
  }
  auto at = Expiry("expires", expires);
  if (!at) return Failed(at.error());
  opt.expires = *at;

  auto rotated = RotateRoot(opt);
  if (!rotated) return Failed(rotated.error());
  const Root* root = &rotated->root;
  std::string text = Sprintf("root v%d (root/%d.kvtm), expires %s\n", root->version,
                             root->version, Date(root->expires));
  // Files already in the store were signed by the keys a rotation replaced;
  // clients refuse them under the new root until they are signed again.
  const auto changed = [&](Role role) {
    const auto find = [&](const Root& r) {
      const auto it = r.roles.find(role);
      // A role missing from one root compares as an empty RoleKeys, which avoids dereferencing
      // end().
      return it == r.roles.end() ? RoleKeys{} : it->second;
    };
    return !find(st->root).Equal(find(*root));
  };
  // Tested before the timestamp: publishing also signs a new timestamp, so one note covers a
  // rotation that changed both.
  if (changed(Role::kSnapshot) || changed(Role::kEngineTargets)) {
    text +=
        "note: the snapshot or engine-targets keys changed; clients refuse the current release "
        "until kvtstore publish signs a new one with them\n";
  } else if (changed(Role::kTimestamp)) {
    text +=
        "note: the timestamp keys changed; clients refuse the current timestamp until kvtstore "
        "timestamp (or publish) signs a new one with them\n";
  }
  if (root->version > 65) {
    text +=
        "note: clients walk at most 64 roots beyond their trust anchor; those anchored at root v1 "
        "stop at root v65, so ship them a newer anchor\n";
  }
  Print(stdout, text);
  PrintOutcome(rotated->outcome, target, Sprintf("root v%d", root->version));
  return 0;
}

int RunTimestamp(const Command& c, Args args) {
  FlagSet fs;
  TimestampOptions opt;
  RoleKeyFlags keys;
  std::string expires = kDefaultTimestampExpiry;
  fs.String("store", &opt.store, "the store folder");
  // subspan(1, 1) is the timestamp row alone, so the command knows -keys and -timestamp-keys but
  // no other role's key flag.
  keys.Define(fs, std::span(kRoleNames).subspan(1, 1), "private key files");
  fs.String("expires", &expires, "expiry of the new timestamp");
  TargetFlags target;
  target.Define(fs);
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (opt.store.empty() || !rest.empty()) return UsageError(c, "want -store DIR and no arguments");
  opt.target = target.Get();
  const std::string list = keys.List(NameOf(Role::kTimestamp));
  if (list.empty() && target.stage.empty() && !target.dry_run)
    return UsageError(c, "no timestamp keys: give -timestamp-keys or -keys DIR (or -stage DIR)");
  auto k = PrivateKeys(list);
  if (!k) return Failed(k.error());
  opt.keys = std::move(*k);
  auto at = Expiry("expires", expires);
  if (!at) return Failed(at.error());
  opt.expires = *at;

  auto renewed = ResignTimestamp(opt);
  if (!renewed) return Failed(renewed.error());
  const Timestamp& ts = renewed->timestamp;
  Print(stdout, Sprintf("timestamp v%d (snapshot v%d), expires %s\n", ts.version,
                        ts.snapshot.version, Date(ts.expires)));
  PrintOutcome(renewed->outcome, target, Sprintf("timestamp v%d", ts.version));
  return 0;
}

}  // namespace kvt::kvtstore
