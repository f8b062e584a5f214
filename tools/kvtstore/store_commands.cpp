/*
 * Carries out four store commands: creating a store, publishing a release, rotating the root and
 * renewing a timestamp. Each binds flags to local variables, parses the arguments once, checks
 * them and moves the results into an options struct for one main library call, then prints a
 * report from what that call returns. The flag variables hold the user's values only after
 * ParseFlags, so every check comes after it. Wrong usage leaves through UsageError and a failed
 * call through Failed, in both cases before any report is printed. All but the creating command
 * finish in PushAfter, which is told whether the outcome was committed.
 */
#include <algorithm>

#include "base/format.h"
#include "command.h"
#include "commands.h"
#include "push_flags.h"
#include "platform/terminal.h"
#include "publish/channel_store.h"
#include "publish/folder_store.h"
#include "publish/key_file.h"
#include "publish/publisher.h"
#include "publish/staging_store.h"
#include "publish/store_state.h"
#include "release/content_address.h"
#include "release_flags.h"
#include "windows_sign_flags.h"

namespace kvt::kvtstore {

using namespace kvt::publish;

int RunInit(const Command& c, Args args) {
  FlagSet fs;
  InitOptions opt;
  RoleKeyFlags keys;
  // One slot per role, addressed through RoleKeyFlags::Index rather than by position in
  // kRoleNames. A role whose threshold flag is not given needs one signature.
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

  // A new store needs keys for every role, so the first role without any ends the command before
  // InitStore is called.
  for (const RoleName& r : kRoleNames) {
    const std::string list = keys.List(r);
    if (list.empty())
      return UsageError(c, Sprintf("no %s keys: give -%s-keys or -keys DIR", r.name, r.name));
    KeySet set;
    const int64_t t = thresholds[RoleKeyFlags::Index(r.role)];
    // The range is checked on the 64-bit value because the cast below keeps only eight bits: 256
    // would become a threshold of 0 and 257 would become 1.
    if (t < 1 || t > 255)
      return UsageError(c, Sprintf("-%s-threshold %d is not between 1 and 255", r.name, t));
    set.threshold = static_cast<uint8_t>(t);
    // Only the root role passes opt.signers along, so private key files given for the other roles
    // add no signers for root v1.
    auto pubs = PublicKeys(list, r.role == Role::kRoot ? &opt.signers : nullptr);
    if (!pubs) return Failed(keys.Explain(r, pubs.error(), t, /*staging=*/false));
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

// Reads the command line in two stages: first the flags of the whole release, then a list of
// components that each bring their own flags. Both end up in one PublishOptions, and the report is
// built as a single string that is printed only once Publish has succeeded.
int RunPublish(const Command& c, Args args) {
  FlagSet fs;
  PublishOptions opt;
  ReleaseFlags release;
  release.Define(fs, opt, true);
  fs.String("channel", &opt.channel,
            "release channel (default: the store's top-level channel, \"stable\" for a new "
            "store); another channel keeps its own files under channels/NAME/");
  std::string drop;
  fs.String("drop", &drop,
            "comma-separated components of the current release to leave out (components not "
            "given are otherwise kept as they are)");
  fs.Bool("allow-unchanged", &opt.allow_unchanged,
          "publish a new version even when no component changed");
  WindowsSignFlags sign;
  sign.Define(fs);
  PushFlags push;
  push.Define(fs, "push");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (opt.store.empty()) return UsageError(c, "want -store DIR");
  if (auto code = CheckPushTarget(c, push, release.target())) return *code;
  if (rest.empty()) return UsageError(c, "want at least one component NAME=DIR");

  // Components: NAME=DIR, each followed by its own flags.
  Args left = rest;
  // Each round consumes one NAME=DIR and the flags after it. This relies on the first parse having
  // stopped at the first component, so flags for the whole release come before it and later ones
  // are read as component flags.
  while (!left.empty()) {
    const std::string& spec = left[0];
    const size_t eq = spec.find('=');
    // Splits at the first equals sign, so ui=a=b names the component ui with the folder a=b. A
    // missing sign, an empty name (=dir) and an empty folder (ui=) are all refused.
    if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size()) {
      return UsageError(c, Sprintf("component %q: want NAME=DIR", spec));
    }
    ComponentSource src{spec.substr(0, eq), spec.substr(eq + 1), "", {}};
    // The flag set and its targets are created anew for every component, so an -entry or -exec
    // given for one does not carry over to the next.
    FlagSet cfs;
    std::string exec;
    cfs.String("entry", &src.entry, "path of the component's executable within DIR");
    cfs.String("exec", &exec, "comma-separated paths within DIR to mark executable");
    const FlagSet::Parsed p = cfs.Parse(left.subspan(1));
    // Asking for help also lands here, since anything but kOk ends the command; the message then
    // lists the component flags.
    if (p.outcome != FlagSet::Outcome::kOk) {
      return UsageError(
          c, Sprintf("component %s: %s\ncomponent flags:\n%s", src.name,
                     p.outcome == FlagSet::Outcome::kHelp ? "help" : p.error, cfs.Defaults()));
    }
    // The list can only be split after the parse has filled exec, and has to be stored before src
    // is moved away.
    src.exec = SplitList(exec);
    opt.components.push_back(std::move(src));
    // Skips what the parse consumed by keeping as many trailing items as it left over. With ui=out
    // -entry app core=lib, left has 4 items and p.rest has 1, so subspan(3) starts at core=lib. At
    // least the NAME=DIR item is dropped each time, so the loop ends.
    left = left.subspan(left.size() - p.rest.size());
  }

  opt.drop = SplitList(drop);
  if (auto code = release.Get(c, opt)) return *code;
  // Has to follow release.Get: the signing flags look at opt.target.dry_run to decide whether a
  // password is needed.
  if (auto code = sign.Get(c, opt)) return *code;

  auto out = Publish(opt);
  if (!out) return Failed(out.error());
  // Sums over the components in the finished release, so files of components kept from the current
  // release count too, not just those given on this command line.
  int64_t files = 0;
  for (const Component& comp : out->engine.components)
    files += static_cast<int64_t>(comp.files.size());
  std::string text =
      Sprintf("engine targets v%d (%s): %d components, %d files, %d bytes signed\n",
              out->engine.version, out->engine.build_id, out->engine.components.size(), files,
              out->engine_file_size);
  // Shown only when -channel was given; the name printed is the one recorded in the published
  // targets.
  if (!opt.channel.empty()) text += Sprintf("channel %q\n", out->engine.channel);
  if (!out->kept.empty()) {
    std::string names;
    for (const std::string& n : out->kept) names += (names.empty() ? "" : ", ") + n;
    text += "kept from the current release: " + names + " (-drop NAME leaves one out)\n";
  }
  for (const std::string& n : out->dropped) text += "dropped: " + n + "\n";
  text += DescribeSigning(*out, opt);
  // The same counts for all three: a dry run makes and counts what the
  // real run writes, and a staged one writes it into the stage.
  const TargetFlags& target = release.target();
  // The dry run is tested first, so when a stage is given as well, the report still says that
  // objects would be written.
  if (target.dry_run) {
    text += Sprintf("%d objects would be written, %d already present\n", out->objects.written,
                    out->objects.present);
  } else if (!target.stage.empty()) {
    text += Sprintf("%d objects kept in %s for the commit, %d already present\n",
                    out->objects.written, PendingFolder(target.stage), out->objects.present);
  } else {
    text += Sprintf("%d objects written, %d already present\n", out->objects.written,
                    out->objects.present);
  }
  text += DescribeRelease(*out, opt);
  Print(stdout, text);
  PrintOutcome(out->outcome, release.target(), "the release");
  return PushAfter(c, push, opt.store, out->outcome.committed);
}

// Loads the store before rotating and keeps that copy, st, to the end: it supplies the current
// keys for roles that only get a new threshold, and afterwards it is the old side of the
// comparison that decides which notes to print.
int RunRotateRoot(const Command& c, Args args) {
  FlagSet fs;
  RotateOptions opt;
  RoleKeyFlags keys;
  std::string sign;
  // Zero stands for a flag that was not given, unlike in RunInit where the default is already 1.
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
  PushFlags push;
  push.Define(fs, "push");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  // Signing keys may be left out only when the new root goes to a stage or the run is dry.
  if (opt.store.empty() || !rest.empty() ||
      (sign.empty() && target.stage.empty() && !target.dry_run)) {
    return UsageError(c, "want -store DIR, -sign KEYS (or -stage DIR to sign later) and no "
                         "arguments");
  }
  if (auto code = CheckPushTarget(c, push, target)) return *code;
  opt.target = target.Get();
  auto signers = PrivateKeys(sign);
  if (!signers) return Failed(signers.error());
  opt.signers = std::move(*signers);

  auto st = LoadStore(opt.store);
  if (!st) return Failed(st.error());
  for (const RoleName& r : kRoleNames) {
    const std::string list = keys.List(r);
    const int64_t t = thresholds[RoleKeyFlags::Index(r.role)];
    // With neither new keys nor a new threshold the role gets no entry in opt.changes, which
    // therefore lists just the roles the user asked to alter.
    if (list.empty() && t == 0) continue;
    if (t < 0 || t > 255)
      return UsageError(c, Sprintf("-%s-threshold %d is not between 1 and 255", r.name, t));
    KeySet set;
    if (list.empty()) {
      // A new threshold over the role's current keys.
      const auto it = st->root.roles.find(r.role);
      // A KeySet carries whole public keys while the root lists a role's keys by id, so each id is
      // looked up again in the old root.
      if (it != st->root.roles.end()) {
        for (const Bytes32& id : it->second.key_ids) {
          if (auto pub = st->root.FindKey(id)) set.public_keys.push_back(*pub);
        }
      }
    } else {
      // No signer list is passed here, unlike in RunInit: the signing keys come from -sign alone,
      // even for new root keys.
      auto pubs = PublicKeys(list);
      if (!pubs) return Failed(keys.Explain(r, pubs.error(), 0));
      set.public_keys = std::move(*pubs);
    }
    // Zero reaches this line only together with new keys, so three new keys without a threshold
    // flag give a threshold of 1, whatever the role had before.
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
      return it == r.roles.end() ? RoleKeys{} : it->second;
    };
    return !find(st->root).Equal(find(*root));
  };
  // Comes before the timestamp case because its advice covers more: publishing also signs a new
  // timestamp, so one note is enough when both changed.
  if (changed(Role::kSnapshot) || changed(Role::kEngineTargets)) {
    text +=
        "note: the snapshot or engine-targets keys changed; clients refuse the current release "
        "until kvtstore publish signs a new one with them\n";
  } else if (changed(Role::kTimestamp)) {
    text +=
        "note: the timestamp keys changed; clients refuse the current timestamp until kvtstore "
        "timestamp (or publish) signs a new one with them\n";
  }
  // Every channel has a timestamp of its own, and all are signed by the
  // store's timestamp keys.
  if (changed(Role::kTimestamp) || changed(Role::kSnapshot) || changed(Role::kEngineTargets)) {
    FolderStore folder(opt.store);
    const auto channels = StoreChannels(folder);
    // Failing to list the channels only drops this note; the rotation has already been done and
    // its result is still reported.
    if (channels && !channels->empty()) {
      std::string names;
      for (const std::string& n : *channels) names += (names.empty() ? "" : ", ") + n;
      text += "note: the store has channels (" + names +
              "): renew each channel's timestamp too (kvtstore timestamp -channel NAME, or "
              "publish into it)\n";
    }
  }
  // An anchor at v1 plus 64 steps reaches v65, so v66 is the first root out of reach and the first
  // to print this.
  if (root->version > 65) {
    text +=
        "note: clients walk at most 64 roots beyond their trust anchor; those anchored at root v1 "
        "stop at root v65, so ship them a newer anchor\n";
  }
  Print(stdout, text);
  PrintOutcome(rotated->outcome, target, Sprintf("root v%d", root->version));
  return PushAfter(c, push, opt.store, rotated->outcome.committed);
}

int RunTimestamp(const Command& c, Args args) {
  FlagSet fs;
  TimestampOptions opt;
  RoleKeyFlags keys;
  std::string expires = kDefaultTimestampExpiry;
  fs.String("store", &opt.store, "the store folder");
  // Takes the single entry at index 1, which must be the timestamp role, since the lookups below
  // ask for that role's keys.
  keys.Define(fs, std::span(kRoleNames).subspan(1, 1), "private key files");
  fs.String("expires", &expires, "expiry of the new timestamp");
  fs.String("channel", &opt.channel, "the channel whose timestamp to renew (default: the top level)");
  TargetFlags target;
  target.Define(fs);
  PushFlags push;
  push.Define(fs, "push");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (opt.store.empty() || !rest.empty()) return UsageError(c, "want -store DIR and no arguments");
  if (auto code = CheckPushTarget(c, push, target)) return *code;
  opt.target = target.Get();
  const RoleName& role = NameOf(Role::kTimestamp);
  // A stage gathers signatures of keys held elsewhere.
  const std::string list = target.stage.empty() || !keys.Missing(role) ? keys.List(role) : "";
  if (list.empty() && target.stage.empty() && !target.dry_run)
    return UsageError(c, "no timestamp keys: give -timestamp-keys or -keys DIR (or -stage DIR)");
  auto k = PrivateKeys(list);
  if (!k) {
    // The store's threshold is looked up only on this path, to word the explanation.
    return Failed(keys.Explain(role, k.error(), StoreThreshold(opt.store, Role::kTimestamp)));
  }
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
  return PushAfter(c, push, opt.store, renewed->outcome.committed);
}

}  // namespace kvt::kvtstore
