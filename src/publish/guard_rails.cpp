/*
 * Compares the numbers and paths of a planned store change with the limits clients apply, each
 * check returning an empty Status or an error with the offending values filled in. MaxFileSize and
 * UsualLifetime hold the per-role tables that CheckFileSize and CheckUsualLifetime compare
 * against, and SignedFileSize predicts a size before the signatures exist. Times are seconds since
 * 1970 UTC, and an expiry equal to now already counts as expired. The checks keep no state and do
 * not call for one another, so a caller has to run each one that applies.
 */
#include "publish/guard_rails.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "base/time_format.h"
#include "release/envelope.h"
#include "release/installable_paths.h"
#include "release/rollout.h"
#include "release/updater.h"

namespace kvt::publish {

int64_t MaxFileSize(Role role) {
  switch (role) {
    case Role::kRoot:
      return kMaxRootFileSize;
    case Role::kTimestamp:
      return kMaxTimestampFileSize;
    case Role::kRollout:
      return kMaxRolloutFileSize;
    default:
      // Snapshot and engine targets land here, as would a role without a case of its own.
      return kMaxPinnedFileSize;
  }
}

// A size exactly at the limit passes.
Status CheckFileSize(Role role, int64_t size) {
  if (size <= MaxFileSize(role)) return {};
  std::string hint;
  // Only engine targets grow with the number of files and the length of their paths, so only they
  // get this advice.
  if (role == Role::kEngineTargets) {
    hint = "; split the release into fewer files (such as archives) or shorter paths";
  }
  return Fail(Errorf("the %s file would be %d bytes, above the %d bytes clients accept%s",
                     RoleString(role), size, MaxFileSize(role), hint));
}

// The sum is linear: two signatures on a 1000-byte body give kMinMetadataSize + 1000 + 2 *
// kSignatureEntrySize.
int64_t SignedFileSize(int64_t body_size, int signatures) {
  return static_cast<int64_t>(kMinMetadataSize) + body_size +
         static_cast<int64_t>(kSignatureEntrySize) * signatures;
}

Status CheckNotPast(std::string_view what, std::string_view flag, int64_t expires, int64_t now) {
  if (expires > now) return {};
  return Fail(Errorf("the %s would expire at %s, which is not in the future; give a later %s",
                     what, FormatUnixRFC3339(expires), flag));
}

Status CheckVersionAbove(std::string_view what, uint32_t version, uint32_t current) {
  if (version > current) return {};
  // The addition is done in 64 bits, since in 32 bits a current version of 4294967295 would show
  // as 0.
  return Fail(Errorf("%s version %d is not above the store's current %d: clients would refuse it "
                     "as a rollback; leave the version out (it defaults to %d) or give a higher one",
                     what, version, current, static_cast<uint64_t>(current) + 1));
}

Result<uint32_t> NextVersion(std::string_view what, uint32_t current) {
  if (current < UINT32_MAX) return current + 1;
  return Fail(Errorf("the store's %s is at version %d, the highest there is: the next one cannot "
                     "be numbered",
                     what, current));
}

int64_t UsualLifetime(Role role) {
  constexpr int64_t kHour = 3600;
  switch (role) {
    case Role::kRoot:
      return 8760 * kHour;
    case Role::kTimestamp:
    case Role::kRollout:  // renewed like the timestamp, by the same kind of job
      return 168 * kHour;
    default:
      return 2160 * kHour;
  }
}

Status CheckUsualLifetime(std::string_view what, Role role, int64_t expires, int64_t now,
                          std::string_view allow_flag) {
  // For a timestamp the limit is 604800 + 3600 seconds: 608400 from now passes, 608401 is refused.
  // An expiry already past passes too; refusing that is left to CheckNotPast.
  constexpr int64_t kClockSlack = 3600;
  if (expires - now <= UsualLifetime(role) + kClockSlack) return {};
  return Fail(Errorf("%s would expire at %s, %d hours from now, beyond the %d hours a %s file "
                     "usually lives; if that is intended, give %s",
                     what, FormatUnixRFC3339(expires), (expires - now) / 3600,
                     UsualLifetime(role) / 3600, RoleString(role), allow_flag));
}

Status CheckRootInForce(const Root& root, int64_t now) {
  if (root.expires > now) return {};
  return Fail(Errorf("root v%d expired at %s and clients refuse everything under it; run kvtstore "
                     "rotate-root first",
                     root.version, FormatUnixRFC3339(root.expires)));
}

Status CheckOutlivedBy(std::string_view what, int64_t expires, int64_t timestamp_expires,
                       int64_t now) {
  // Tested first because the comparison below would let an expired file through whenever the
  // timestamp expires no later than it does. With now 1000 and a timestamp expiring at 5000, an
  // expiry of 900 fails here, 4000 fails below and 5000 passes.
  if (expires <= now) {
    return Fail(Errorf("the %s expired at %s; a new timestamp cannot revive it: publish a new "
                       "release (kvtstore publish)",
                       what, FormatUnixRFC3339(expires)));
  }
  if (expires < timestamp_expires) {
    return Fail(Errorf("the %s expires at %s, before this timestamp would (%s): clients would "
                       "refuse the release from then on; publish a new release (kvtstore publish) "
                       "or let the timestamp expire no later than %s",
                       what, FormatUnixRFC3339(expires), FormatUnixRFC3339(timestamp_expires), FormatUnixRFC3339(expires)));
  }
  return {};
}

Status CheckInstallable(const Engine& engine) {
  for (const Component& c : engine.components) {
    // Paths are gathered per component, so equal paths in two different components are not held
    // against each other.
    std::vector<std::string> paths;
    paths.reserve(c.files.size());
    for (const EngineFile& f : c.files) paths.push_back(f.path);
    if (const auto problem = UninstallablePaths(paths)) {
      return Fail(Errorf("component %s: %s; no client could install it", c.name, *problem));
    }
  }
  return {};
}

}  // namespace kvt::publish
