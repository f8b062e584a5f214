// check: a store examined exactly as the bootstrapper sees it, for release
// engineers' cron jobs and monitoring. The trust refresh is the bootstrapper's
// own (Updater over a Source), from the shipped anchor and an empty state
// folder; then the objects of the engine targets are read back and checked
// against the signed sizes and hashes, decoded ones included, and the patches
// the store's patch index offers towards that release against the sizes and
// hashes the index lists (a damaged patch costs every client that takes it
// its bytes on top of the whole file). The result is a
// plain record for the caller to print; CheckStore itself prints nothing.
//
// One difference from the installer, on purpose: a folder store's object is
// read whole, so one longer than its signed size fails here, where the
// installer would read only the signed size of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_format.h"
#include "store/source.h"

namespace kvt::publish {

// At most this many object failures are kept in a report; all are counted.
inline constexpr size_t kMaxReportedFailures = 20;

struct CheckOptions {
  // The store, read from several threads at once (as Source allows).
  Source* store = nullptr;
  // The bytes of the trust anchor: a root file as shipped with clients.
  std::string anchor;
  // A folder under which the check makes, and afterwards removes, its own
  // work folder (the refresh's state, downloaded objects); empty: the
  // system's temporary folder.
  std::string temp_dir;
  // Which objects are read: -1 every one; 0 none; N > 0 the object of each
  // component's entry file and N others chosen at random (every object when
  // there are no more than that). The patches the index lists are read the
  // same way: every one, none (the index is still read and parsed), or N
  // chosen at random.
  int64_t sample = -1;
  // How many objects are read at once.
  int threads = 4;
  // A role whose metadata expires within this time of the refresh's clock
  // counts as expiring (a failed check).
  std::chrono::seconds warn{0};
  // The clock; empty: the system clock.
  std::function<SystemTime()> now;
  // The release channel to check: empty for the store's top level; a name
  // C for the channel whose files lie under channels/C/ or, when there are
  // none, the top level if its engine targets carry the label C.
  std::string channel;
};

// One role's metadata as the refresh accepted it.
struct RoleExpiry {
  std::string role;  // "root", "timestamp", "snapshot", "engine targets", "rollout"
  uint32_t version = 0;
  int64_t expires = 0;    // seconds since 1970 UTC
  bool expiring = false;  // expires within CheckOptions::warn
};

// An object that did not check out, named by the first file it serves.
struct ObjectFailure {
  std::string component;
  std::string path;     // the file's path in the component
  std::string object;   // the store path, "objects/ab/ab12..."
  std::string problem;  // what differed, or why it could not be read
};

// A patch the index lists that did not check out, or the index itself.
struct PatchFailure {
  std::string patch;    // the store path, "patches/ab/ab12...-cd34..."; or the index's
  std::string problem;  // what differed, or why it could not be read
};

struct CheckReport {
  int64_t now = 0;  // the refresh's clock, seconds since 1970 UTC
  // Empty when the refresh passed; else its error's text ("Expired:
  // timestamp v4 expired at ...") and nothing below is filled in.
  std::string refresh_error;
  // root (the last of the chain), timestamp, snapshot, engine targets.
  std::vector<RoleExpiry> roles;
  std::string build_id;
  size_t components = 0;
  size_t files = 0;
  size_t objects = 0;  // distinct objects the engine targets name
  size_t checked = 0;  // of those, how many were read
  size_t failed = 0;
  std::vector<ObjectFailure> failures;  // the first kMaxReportedFailures

  // The index of patches towards the engine targets' version: whether the
  // store has one, how many patches it lists, and of those how many were
  // read and how many failed (an index that cannot be read or parsed counts
  // as one failure).
  bool patch_index = false;
  size_t patches = 0;
  size_t patches_checked = 0;
  size_t patches_failed = 0;
  std::vector<PatchFailure> patch_failures;  // the first kMaxReportedFailures

  // A release in a staged rollout: its rollout file's share (the file's
  // version and expiry are among roles), and what is wrong with the file
  // or the fallback it names.
  std::optional<uint32_t> rollout_share;
  std::vector<std::string> rollout_failures;

  // No refresh error, no expiring role, no failed object, patch or rollout
  // file.
  bool Ok() const;
};

// Runs the check. Everything the store gets wrong is in the report; an error
// is returned only when the check itself cannot run (its work folder cannot
// be made) or ctx is cancelled.
Result<CheckReport> CheckStore(const Context& ctx, const CheckOptions& options);

}  // namespace kvt::publish
