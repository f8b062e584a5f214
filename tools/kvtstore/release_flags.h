// The flags of every command that makes a release (publish, promote,
// revert): the keys, versions and expiries, patches, a staged rollout, and
// -stage/-dry-run, read into PublishOptions the same way for all three.
#pragma once

#include <optional>
#include <string>

#include "command.h"
#include "publish/publisher.h"

namespace kvt::kvtstore {

inline constexpr const char* kDefaultRolloutExpiry = "168h";

class ReleaseFlags {
 public:
  // Defines the flags on fs; opt receives -store and -build-id at once and
  // the rest in Get. with_version: whether -version sets the new release's
  // version (promote and revert use the word for the release they take).
  void Define(FlagSet& fs, publish::PublishOptions& opt, bool with_version);
  // Fills opt from the parsed flags; on a usage error or a failure, the
  // exit code to end with.
  std::optional<int> Get(const Command& c, publish::PublishOptions& opt) const;
  const TargetFlags& target() const { return target_; }

 private:
  RoleKeyFlags keys_;
  int64_t version_ = 0;
  std::string expires_ = kDefaultReleaseExpiry;
  std::string timestamp_expires_ = kDefaultTimestampExpiry;
  std::string patch_from_ = "default";
  int64_t patch_level_ = 0;
  std::string rollout_;
  std::string rollout_expires_ = kDefaultRolloutExpiry;
  TargetFlags target_;
};

// The lines publish, promote and revert print about a release made:
// versions, patches, rollout, expiries.
std::string DescribeRelease(const publish::Published& out, const publish::PublishOptions& opt);

}  // namespace kvt::kvtstore
