/*
 * Reads the flags shared by the commands that make a release into PublishOptions, and words the
 * outcome afterwards. Define must run before the flags are parsed and Get after: a few flags write
 * straight into the options, the rest land in members that Get checks, converts and copies. Get
 * stops at the first bad value, so the options may be half filled when it returns an exit code and
 * must not be used then. DescribeRelease takes the same options again beside the result, since the
 * wording depends on the target, rollout and expiries that Get stored.
 */
#include "release_flags.h"

#include <algorithm>
#include <charconv>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/terminal.h"
#include "release/rollout.h"

namespace kvt::kvtstore {

using namespace kvt::publish;

void ReleaseFlags::Define(FlagSet& fs, PublishOptions& opt, bool with_version) {
  // Get copies this member back even when -patch-level was not given, so it has to start at the
  // level opt already carries. Left at 0 it would fail the range check.
  patch_level_ = opt.patch_options.level;
  fs.String("store", &opt.store, "the store folder");
  // The first entry of kRoleNames gets no key flag. Get loops over the same subspan, and the two
  // must stay alike.
  keys_.Define(fs, std::span(kRoleNames).subspan(1), "private key files");
  fs.String("build-id", &opt.build_id, "build identifier shown to users (default build-<version>)");
  if (with_version) {
    fs.Int("version", &version_, "engine targets version (default: the current one plus 1)");
  }
  fs.String("expires", &expires_, "expiry of the engine targets and the snapshot");
  fs.String("timestamp-expires", &timestamp_expires_, "expiry of the timestamp");
  fs.String("patch-from", &patch_from_,
            Sprintf("comma-separated engine targets versions to make binary patches from, or none "
                    "(default: the %d newest earlier releases)",
                    kDefaultPatchFromCount));
  fs.Int("patch-level", &patch_level_, "zstd level of the binary patches (1 to 22)");
  fs.String("rollout", &rollout_,
            "give the release to this share of installs first, such as 5% (kvtstore rollout "
            "changes it later); the others keep the channel's current release");
  fs.String("rollout-expires", &rollout_expires_, "expiry of the rollout file");
  target_.Define(fs);
}

std::optional<int> ReleaseFlags::Get(const Command& c, PublishOptions& opt) const {
  if (opt.store.empty()) return UsageError(c, "want -store DIR");
  // The check comes before the cast: 4294967296 is refused here, where the cast would turn it into
  // 0. A 0 means the flag was not given and leaves opt.version alone.
  if (version_ < 0 || version_ > UINT32_MAX) return UsageError(c, "-version is out of range");
  if (version_ > 0) opt.version = static_cast<uint32_t>(version_);
  if (patch_level_ < 1 || patch_level_ > 22) return UsageError(c, "-patch-level: want 1 to 22");
  opt.patch_options.level = static_cast<int>(patch_level_);
  // hardware_concurrency may return 0 when the count is not known, hence at least one thread.
  opt.patch_options.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // "none" stores an empty list, which differs from "default", where opt.patch_from is left as it
  // was.
  if (patch_from_ == "none") {
    opt.patch_from = std::vector<uint32_t>{};
  } else if (patch_from_ != "default") {
    std::vector<uint32_t> versions;
    for (const std::string& v : SplitList(patch_from_)) {
      uint32_t n = 0;
      // from_chars stops at the first character that is no digit, so end must be compared too:
      // "4x" reads as 4 but stops before the x and is refused. A number too large for 32 bits sets
      // ec.
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || end != v.data() + v.size() || n == 0) {
        return UsageError(
            c, Sprintf("-patch-from %q: want engine targets versions such as 4,5, or none", v));
      }
      versions.push_back(n);
    }
    opt.patch_from = std::move(versions);
  }
  // -rollout-expires is read only together with -rollout.
  if (!rollout_.empty()) {
    auto share = ParseShare(rollout_);
    if (!share) return UsageError(c, "-rollout: " + share.error().text());
    opt.rollout = *share;
    auto at = Expiry("rollout-expires", rollout_expires_);
    if (!at) return Failed(at.error());
    opt.rollout_expires = *at;
  }
  opt.target = target_.Get();
  for (const RoleName& r : std::span(kRoleNames).subspan(1)) {
    // A stage gathers the signatures of keys held elsewhere: -keys DIR
    // then signs with those of its keys that are there.
    const std::string list = target_.stage.empty() || !keys_.Missing(r) ? keys_.List(r) : "";
    // Missing keys are an error only for a release written straight into the store; a stage can be
    // signed later and a dry run writes nothing.
    if (list.empty() && target_.stage.empty() && !target_.dry_run)
      return UsageError(c, Sprintf("no %s keys: give -%s-keys or -keys DIR (or -stage DIR to "
                                   "sign later)",
                                   r.name, r.name));
    auto k = PrivateKeys(list);
    if (!k) return Failed(keys_.Explain(r, k.error(), StoreThreshold(opt.store, r.role)));
    (r.role == Role::kTimestamp  ? opt.timestamp_keys
     : r.role == Role::kSnapshot ? opt.snapshot_keys
                                 : opt.targets_keys) = std::move(*k);
  }
  auto at = Expiry("expires", expires_);
  if (!at) return Failed(at.error());
  opt.expires = *at;
  auto ts_at = Expiry("timestamp-expires", timestamp_expires_);
  if (!ts_at) return Failed(ts_at.error());
  opt.timestamp_expires = *ts_at;
  opt.show_progress = platform::IsTerminal(stderr);
  return std::nullopt;
}

std::string DescribeRelease(const Published& out, const PublishOptions& opt) {
  std::string text;
  if (!out.patches.from.empty()) {
    std::string from;
    for (const uint32_t v : out.patches.from) from += Sprintf("%sv%d", from.empty() ? "" : ", ", v);
    // A dry run counts what the real run writes; a staged release writes
    // its patches into the stage.
    const bool dry = opt.target.dry_run;
    // dry is taken out of staged, so a dry run is worded as one even when a stage is named too.
    const bool staged = !dry && !opt.target.stage.empty();
    const PatchCounts& p = out.patches;
    text += Sprintf(
        "binary patches from %s: %d %s, %d already present, %d not worth keeping; "
        "%d bytes in place of %d\n",
        from, p.made,
        dry      ? "would be written"
        : staged ? "kept in the stage"
                 : "written",
        p.present, p.not_worth, p.patch_bytes, p.object_bytes);
    for (const std::string& rel : p.replaced) {
      text += (dry      ? "would replace "
               : staged ? "replacing "
                        : "replaced ") +
              rel + ": not what the patch indexes record for it; " +
              (dry      ? "it would be made anew\n"
               : staged ? "made anew in the stage, taken in at the commit\n"
                        : "made anew\n");
    }
  }
  // Get fills rollout_expires in the same branch as rollout, so the date is there whenever this
  // line is printed.
  if (opt.rollout) {
    text += Sprintf("staged rollout: %s of installs (rollout v1), expires %s\n",
                    ShareText(*opt.rollout), Date(opt.rollout_expires));
  }
  text += Sprintf("snapshot v%d, timestamp v%d; expires %s, timestamp expires %s\n",
                  out.snapshot_version, out.timestamp_version, Date(opt.expires),
                  Date(opt.timestamp_expires));
  return text;
}

}  // namespace kvt::kvtstore
