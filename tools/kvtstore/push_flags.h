// The flags of a push to a bucket, in one place for kvtstore push (the
// bucket as -to) and for the commands that change a store (-push), which
// push the store once their change is in: the bucket and prefix, its
// endpoint and region, the credentials' profile, a private CA, and the
// public URL the bucket is checked at afterwards as clients read it.
#pragma once

#include <string>

#include "command.h"

namespace kvt::kvtstore {

class PushFlags {
 public:
  // Defines the flags on fs, the bucket as -<bucket_flag>.
  void Define(FlagSet& fs, const std::string& bucket_flag);
  // Whether a bucket was named.
  bool Wanted() const { return !to_.empty(); }
  // Pushes the store folder and checks the bucket over its public URL,
  // printing what went where; the exit code to end with: 0, kExitFailure
  // (a failed push or check) or kExitUsage (a flag that cannot be used).
  // dry_run: only say what would be uploaded.
  int Push(const Command& c, const std::string& store, bool dry_run) const;

 private:
  std::string bucket_flag_;
  std::string to_;
  std::string endpoint_;
  std::string region_;
  std::string public_url_;
  std::string profile_;
  std::string ca_file_;
  bool virtual_host_ = false;
};

// For a command whose change may be pushed: a usage error's exit code when
// -push cannot go with -stage or -dry-run, else nothing.
std::optional<int> CheckPushTarget(const Command& c, const PushFlags& push,
                                   const TargetFlags& target);

// After a command's change: pushes store when -push asked for it and the
// change went into the store; 0 when nothing is to be pushed.
int PushAfter(const Command& c, const PushFlags& push, const std::string& store, bool committed);

}  // namespace kvt::kvtstore
