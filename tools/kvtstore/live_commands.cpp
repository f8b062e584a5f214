// The live operations on a published store: rollout (a staged rollout's
// share raised, halted or renewed), promote (a release from one channel to
// another) and revert (an earlier release of a channel as its next one).
#include <charconv>
#include <string>
#include <vector>

#include "base/format.h"
#include "command.h"
#include "commands.h"
#include "push_flags.h"
#include "publish/live_operations.h"
#include "release/rollout.h"
#include "release_flags.h"

namespace kvt::kvtstore {
namespace {

using namespace kvt::publish;

// What promote and revert print: the release taken and the one it became.
void PrintRepublished(const Republished& out, const PublishOptions& opt, const TargetFlags& target,
                      std::string_view verb) {
  // The line names two releases: out.source is the one taken, and this engine is the new one made
  // from it, with its own version and channel.
  const Engine& e = out.published.engine;
  std::string text = Sprintf(
      "%s engine targets v%d (%s) of channel %q as engine targets v%d "
      "(%s) of channel %q: %d components\n",
      verb, out.source.version, out.source.build_id, out.source.channel, e.version, e.build_id,
      e.channel, e.components.size());
  text += DescribeRelease(out.published, opt);
  Print(stdout, text);
  PrintOutcome(out.published.outcome, target, "the release");
}

// A version given on the command line: 1 and above.
std::optional<uint32_t> VersionArg(std::string_view text) {
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

}  // namespace

int RunRollout(const Command& c, Args args) {
  FlagSet fs;
  RolloutOptions opt;
  RoleKeyFlags keys;
  std::string share, expires = kDefaultRolloutExpiry;
  bool halt = false, renew = false;
  fs.String("store", &opt.store, "the store folder");
  fs.String("channel", &opt.channel, "the channel (default: the store's top level)");
  fs.String("share", &share, "the new share of installs, such as 25% (100%: every install)");
  fs.Bool("halt", &halt,
          "give the release to no more installs (0%); those that took it keep it until a revert");
  fs.Bool("renew", &renew, "the same share with a new expiry");
  // Row 3 of kRoleNames is the targets role, so only -keys and -targets-keys are defined here.
  // Reordering that table would silently offer another role's flag.
  keys.Define(fs, std::span(kRoleNames).subspan(3, 1), "private key files");
  fs.String("expires", &expires, "expiry of the new rollout file");
  fs.Bool("allow-expiry", &opt.allow_expiry,
          "accept an expiry beyond the 168 hours a rollout file usually lives");
  TargetFlags target;
  target.Define(fs);
  PushFlags push;
  push.Define(fs, "push");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (opt.store.empty() || !rest.empty()) return UsageError(c, "want -store DIR and no arguments");
  // Runs before any key is read or the store is changed, so a refusal here leaves nothing half
  // done.
  if (auto code = CheckPushTarget(c, push, target)) return *code;
  // The sum counts how many of the three were given: none makes 0, -halt with -renew makes 2, and
  // both are refused. An empty -share counts as not given.
  if (static_cast<int>(!share.empty()) + static_cast<int>(halt) + static_cast<int>(renew) != 1) {
    return UsageError(c, "want one of -share P, -halt and -renew");
  }
  if (!share.empty()) {
    auto parsed = ParseShare(share);
    if (!parsed) return UsageError(c, "-share: " + parsed.error().text());
    opt.share = *parsed;
  }
  // Sets the share for -halt only. With -renew neither this nor the block above runs, so opt.share
  // keeps the value RolloutOptions starts with.
  if (halt) opt.share = 0;
  opt.target = target.Get();
  const std::string list = keys.List(NameOf(Role::kEngineTargets));
  // A dry run may go on without keys; PrivateKeys then returns an empty list for the empty text.
  if (list.empty() && !target.dry_run) {
    return UsageError(c, "no engine-targets keys: give -targets-keys or -keys DIR");
  }
  auto k = PrivateKeys(list);
  // Threshold 0 and staging false make Explain describe only how key files are named, with no
  // advice to stage the change.
  if (!k) return Failed(keys.Explain(NameOf(Role::kEngineTargets), k.error(), 0, false));
  opt.keys = std::move(*k);
  auto at = Expiry("expires", expires);
  if (!at) return Failed(at.error());
  opt.expires = *at;

  auto out = ChangeRollout(opt);
  if (!out) return Failed(out.error());
  // Printed on a dry run as well; the PrintOutcome call that follows says whether the change was
  // written.
  Print(stdout, Sprintf("rollout of engine targets v%d (%s) in channel %q: %s of installs (was "
                        "%s), rollout v%d, expires %s\n",
                        out->engine.version, out->engine.build_id, out->channel,
                        ShareText(out->after.share), ShareText(out->before.share),
                        out->after.version, Date(out->after.expires)));
  PrintOutcome(out->outcome, target, Sprintf("rollout v%d", out->after.version));
  // The exit code comes from PushAfter, which is told whether the store was really changed.
  return PushAfter(c, push, opt.store, out->outcome.committed);
}

int RunPromote(const Command& c, Args args) {
  FlagSet fs;
  PromoteOptions opt;
  ReleaseFlags release;
  release.Define(fs, opt.release, false);
  fs.String("from", &opt.from, "the channel whose release to promote");
  // The destination is stored as the channel of the release being made, while -from stays apart in
  // opt.from, so the two cannot overwrite each other.
  fs.String("to", &opt.release.channel, "the channel that gets it as its next release");
  std::string from_version;
  fs.String("version", &from_version,
            "the engine targets version of the release in -from (default: its current one)");
  PushFlags push;
  push.Define(fs, "push");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (auto code = CheckPushTarget(c, push, release.target())) return *code;
  if (opt.from.empty() || opt.release.channel.empty() || !rest.empty()) {
    return UsageError(c, "want -store DIR, -from CHANNEL, -to CHANNEL and no arguments");
  }
  // An unset from_version stands for the current release of -from. A mistyped version must
  // therefore end the command here, since VersionArg's empty result would otherwise pass for that
  // default.
  if (!from_version.empty()) {
    opt.from_version = VersionArg(from_version);
    if (!opt.from_version) return UsageError(c, "-version: want a version such as 4");
  }
  if (auto code = release.Get(c, opt.release)) return *code;
  auto out = Promote(opt);
  if (!out) return Failed(out.error());
  PrintRepublished(*out, opt.release, release.target(), "promoted");
  return PushAfter(c, push, opt.release.store, out->published.outcome.committed);
}

int RunRevert(const Command& c, Args args) {
  FlagSet fs;
  RevertOptions opt;
  ReleaseFlags release;
  release.Define(fs, opt.release, false);
  // One channel serves as both source and destination: release -to of this channel becomes its
  // next version.
  fs.String("channel", &opt.release.channel, "the channel (default: the store's top level)");
  std::string to;
  fs.String("to", &to, "the engine targets version of the channel's release to publish again");
  PushFlags push;
  push.Define(fs, "push");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (auto code = CheckPushTarget(c, push, release.target())) return *code;
  if (to.empty() || !rest.empty()) return UsageError(c, "want -store DIR, -to N and no arguments");
  // Here the version is required and has no default, unlike -version of promote. Text such as "v4"
  // or "0" is a usage error before the release flags are evaluated.
  const std::optional<uint32_t> version = VersionArg(to);
  if (!version) return UsageError(c, "-to: want a version such as 4");
  opt.to = *version;
  if (auto code = release.Get(c, opt.release)) return *code;
  auto out = Revert(opt);
  if (!out) return Failed(out.error());
  PrintRepublished(*out, opt.release, release.target(), "reverted to");
  // The release's commit state sits one level deeper than in rollout, under published, because
  // Republished also carries the source release.
  return PushAfter(c, push, opt.release.store, out->published.outcome.committed);
}

}  // namespace kvt::kvtstore
