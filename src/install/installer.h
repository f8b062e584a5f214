// Installer: the one object of a run through which every operation on the
// install folder goes. The driver sets its fields before the first operation;
// they do not change during one, so download workers may read them freely.
// Driven by one thread at a time; `Report` locks internally and `afterFile`
// must be safe to call from several workers at once.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_format.h"
#include "install/current.h"
#include "install/fetch.h"
#include "install/update_result.h"
#include "release/engine.h"
#include "release/updater.h"
#include "status/reporter.h"

namespace kvt {

class Source;

// Obtains a one-time launch token for a device id.
using LaunchTokenFunc = std::function<Result<std::string>(const Context&, const std::string&)>;

// The component installed when none is configured.
inline constexpr std::string_view kDefaultComponent = "player-windows-amd64";

// A successful refresh: the verified metadata and the configured component
// within it.
struct Refreshed {
  Trusted trusted;
  size_t component_index = 0;
  const Component& component() const { return trusted.engine.components[component_index]; }
};

// One damaged file found by Verify.
struct BadFile {
  std::string Path;    // the signed path
  std::string Reason;  // "missing", "size %d, signed %d" or "hash mismatch"
};

// What Verify compared and found: the recorded version, the signed component
// it was compared with, and the damaged files sorted by path.
struct Verified {
  Current current;
  Component component;
  std::vector<BadFile> bad;
};

struct Installer {
  std::string Root;                    // the install folder, absolute and clean
  std::shared_ptr<kvt::Source> Source;  // the engine store; absent for commands without one
  std::string Anchor;                  // the trust anchor: a root metadata file's bytes
  std::string Component;               // empty means kDefaultComponent
  int64_t Parallel = 4;                // download workers; below 1 means 4
  Reporter* Report = nullptr;          // absent: reporting does nothing
  std::function<SystemTime()> Now;     // the refresh's clock; absent: the system clock
  LaunchTokenFunc LaunchToken;         // absent: launches carry a random placeholder

  // Hooks for embedding callers and tests; the driver never sets them.
  // Called once more per settled file of a version being assembled, with the
  // count so far; an error aborts the assembly.
  std::function<Status(int64_t)> afterFile;
  // Called right before a new version is swapped in; an error aborts the swap.
  std::function<Status()> beforeCommit;
  // Replaces running-player detection for a version folder.
  std::function<bool(const std::string&)> isRunning;

  // Root joined with "launcher/state" and the names, cleaned.
  std::string state(std::initializer_list<std::string_view> names = {}) const;
  // Root joined with a slash-separated relative path, cleaned.
  std::string abs(std::string_view rel) const;

  // The installed version, or nothing when current.json is missing or
  // unusable in any way.
  std::optional<Current> ReadCurrent() const;
  // Replaces current.json in one step; on failure the previous record stays.
  Status writeCurrent(const Current& cur) const;

  // Whether a player runs from the version folder dir (relative, forward
  // slashes); exe is the entry inside it, empty to skip the lock test.
  // Never fails: what cannot be settled counts as not running.
  bool Running(std::string_view dir, std::string_view exe) const;

  // Downloads the object of f through Source into
  // cache/downloads/<object hash>.part (resuming what an earlier run left),
  // checks it, and decodes it into dst. Returns the bytes the store
  // transferred in this call. A store failure comes back as "<path>: <error>"
  // at once and keeps the partial file; an object that fails its check is
  // deleted and downloaded once more, then fails as HashMismatch.
  Result<int64_t> fetchFile(const Context& ctx, const std::string& dst, const EngineFile& f) const;
  // The same for several files that share one object: one download, then a
  // decode into each destination, so no two workers ever share a partial file.
  Result<int64_t> fetchObject(const Context& ctx, std::span<const FetchTarget> targets) const;

  // Brings the trusted metadata up to date from Source (phase "refresh")
  // and picks the configured component; a refresh failure comes back as it
  // is, a missing component as "engine release v%d has no component %q".
  Result<Refreshed> Refresh(const Context& ctx) const;
  // Refreshes, then installs the signed version unless it is installed with
  // every file at its signed size (phase "done" either way).
  Result<UpdateResult> Update(const Context& ctx) const;
  // Whether every file of component exists under the version folder dir at
  // exactly its signed size; reads no content.
  bool quickCheck(std::string_view dir, const kvt::Component& component) const;

  // Refreshes, then hashes every file of the signed component in the
  // recorded version folder ("nothing is installed" without a record).
  Result<Verified> Verify(const Context& ctx) const;
  // The same against metadata already refreshed.
  Result<Verified> verifyAgainst(const Refreshed& refreshed) const;
  // Fetches the damaged files of the installed version again and swaps each
  // in through "<file>.kvt-new"; updates instead when another version or
  // none is installed. ErrPlayerRunning before anything is written when a
  // player runs from the folder.
  Result<UpdateResult> Repair(const Context& ctx) const;
  // Makes the previous version current again; touches no version folder.
  // Fails with "no previous version is kept" (also when its folder or entry
  // is not a safe relative path) or "previous version %s is incomplete" (its
  // entry file is missing), the record unchanged.
  Result<Current> Rollback() const;

  // Installs the signed version of component next to what is installed
  // (current, or none), swaps it in and records it; fills result's Reused,
  // Downloaded and DownloadedBytes. Errors leave the installed version as it
  // was; the staging folder and partial downloads stay for the next run.
  Status assemble(const Context& ctx, const kvt::Component& component, uint32_t version,
                  const std::optional<Current>& current, UpdateResult& result) const;
  // Puts f in place at dst from a matching local copy (dst itself, then the
  // current and the previous version's file of the same path): true when it
  // is now in place.
  Result<bool> reuse(const std::string& dst, const std::optional<Current>& current,
                     const EngineFile& f) const;
  // After a commit: deletes every entry of game/ except the recorded and
  // previous folders and any a player runs from, and the download cache.
  void cleanup(const Current& record) const;

  // Reporting that does nothing without a reporter.
  void reportPhase(std::string_view phase, std::string_view message) const {
    if (Report) Report->Phase(phase, message);
  }
  void reportChange(const std::function<void(StatusRecord&)>& change) const {
    if (Report) Report->Update(change, false);
  }
  void reportFileDone() const {
    if (Report) Report->FileDone();
  }
  void reportBytes(int64_t n) const {
    if (Report) Report->AddBytes(n);
  }
};

}  // namespace kvt
