// Installer: the operations on an install folder that need the engine store:
// the trust refresh, update, verify, repair, and rollback. One is built per
// run from the install's layout and the run's settings, which do not change
// afterwards, so download workers may read them freely. Driven by one thread
// at a time; the reporter locks internally and the after-file hook must be
// safe to call from several workers at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_format.h"
#include "install/check_result.h"
#include "install/current.h"
#include "install/default_component.h"
#include "install/install_layout.h"
#include "install/object_fetcher.h"
#include "install/update_result.h"
#include "platform/file_system.h"
#include "release/engine.h"
#include "release/updater.h"

namespace kvt {

class Reporter;
class Source;
struct StatusRecord;

// HeldBack::by: what keeps the newest release from this install.
inline constexpr std::string_view kHeldByRollout = "rollout";
inline constexpr std::string_view kHeldByHold = "hold";

// Why a refresh's operation works with another release than the newest
// signed one.
struct HeldBack {
  std::string by;        // "rollout" (a staged rollout leaves this install out) or "hold"
  uint32_t version = 0;  // the newest signed version, not taken
  uint32_t share = 0;    // "rollout": the installs that take it, parts per million
  uint32_t left = 0;     // "hold": the version rolled back from
};

// A successful refresh: the verified metadata, the release the operation
// works with, and the configured component within that.
struct Refreshed {
  Trusted trusted;
  // The release used instead of trusted.engine when one is held back: a
  // rollout's fallback, or the kept metadata of a held version. trusted
  // stays the store's newest, which is what a refresh may take again.
  std::optional<Engine> instead;
  std::string instead_bytes;  // its file, as fetched; empty for a held version (kept already)
  std::optional<HeldBack> held_back;
  size_t component_index = 0;

  const Engine& engine() const { return instead ? *instead : trusted.engine; }
  // The engine-targets file of engine(), to keep when it is installed.
  const std::string& engine_bytes() const { return instead ? instead_bytes : trusted.engine_bytes; }
  const Component& component() const { return engine().components[component_index]; }
};

// One damaged file found by Verify.
struct BadFile {
  std::string path;    // the signed path
  std::string reason;  // "missing", "size %d, signed %d" or "hash mismatch"
};

// What Verify compared and found: the recorded version, the signed component
// it was compared with, and the damaged files sorted by path.
struct Verified {
  Current current;
  Component component;
  std::vector<BadFile> bad;
  // The version of component: the newest signed one. When it is not
  // current's (after a rollback, or an update stopped before its swap), the
  // findings are the files that differ from it, not damage.
  uint32_t signed_version = 0;
};

// The most download workers a run starts: each holds a connection and open
// files, and more than this only competes for the same link and disk.
inline constexpr int64_t kMaxParallel = 64;

struct InstallerSettings {
  std::shared_ptr<Source> source;  // the engine store; absent for commands without one
  std::string anchor;              // the trust anchor: a root metadata file's bytes
  std::string component;           // empty means kDefaultComponent
  int64_t parallel = 4;            // download workers; below 1 means 4, at most kMaxParallel
  // Whether the store may ask for more downloads in flight than `parallel`
  // (Source::DownloadsAtOnce, at most kMaxParallel): a network store is
  // then read by that many requests at once while only `parallel` of them
  // check, decode and write at a time. Off, exactly `parallel` downloads run,
  // each finished by the worker that made it. The driver turns it on unless
  // the user chose a number.
  bool in_flight_from_store = false;
  Reporter* report = nullptr;      // absent: reporting does nothing
  std::function<SystemTime()> now;  // the refresh's clock; absent: the system clock
  // Where Update leaves the engine targets it is done with, for the next
  // refresh to take (AcceptedEngine); installers made from one settings
  // record share it. Absent: the installer keeps its own.
  std::shared_ptr<AcceptedEngine> accepted_engine;
  platform::FileSystem* fs = nullptr;  // absent: the machine's own
  // The release channel followed (channel.h); empty: the store's top level,
  // with the trusted copies in the state folder itself. source must then read
  // the channel's files (MakeChannelSource).
  std::string channel;
  // Rollback: hold the version rolled back to (hold.h).
  bool hold = false;
};

// Hooks for embedding callers and tests; the driver never sets them.
struct InstallHooks {
  // Called once more per settled file of a version being assembled, with the
  // count so far; an error aborts the assembly.
  std::function<Status(int64_t)> after_file;
  // Called right before a new version is swapped in; an error aborts the swap.
  std::function<Status()> before_commit;
  // Replaces running-player detection for a version folder.
  std::function<bool(const std::string&)> is_running;
};

class Installer {
 public:
  Installer(InstallLayout layout, InstallerSettings settings, InstallHooks hooks = {});

  const InstallLayout& layout() const { return layout_; }
  platform::FileSystem& fs() const { return *fs_; }
  // Fetches signed files through the store into this install.
  const ObjectFetcher& fetcher() const { return fetcher_; }

  // The installed version (ReadCurrent of the layout).
  std::optional<Current> ReadCurrent() const;

  // Brings the trusted metadata up to date from the store (phase "refresh"),
  // decides which release the operation works with (a hold, or a staged
  // rollout that leaves this install out, keeps an older one) and picks the
  // configured component in it; a refresh failure comes back as it is, a
  // missing component as "engine release v%d has no component %q".
  Result<Refreshed> Refresh(const Context& ctx) const;
  // Refreshes, then installs the signed version unless it is installed with
  // every file at its signed size (phase "done" either way).
  Result<UpdateResult> Update(const Context& ctx) const;
  // Refreshes, then tells what Update would do without doing any of it:
  // whether the release it would install is in place (phase "done" at
  // once), else which files are in place or local, which would be fetched
  // whole or as patches, and their bytes (phase "plan", then "done").
  // Changes nothing in the install folder but the trusted copies the
  // refresh saves; asks the store for the release's patch index only when
  // a file could come as a patch.
  Result<CheckResult> Check(const Context& ctx) const;
  // Refreshes, then hashes every file of the signed component in the
  // recorded version folder ("nothing is installed" without a record).
  Result<Verified> Verify(const Context& ctx) const;
  // Fetches the damaged files of the installed version again and swaps each
  // in by a rename from a temporary file beside it; updates instead when
  // another version or none is installed, with the metadata of the same
  // refresh. ErrPlayerRunning before anything is written when a
  // player runs from the folder.
  Result<UpdateResult> Repair(const Context& ctx) const;
  // Makes the previous version current again; touches no version folder.
  // Fails with "no previous version is kept" (also when its folder or entry
  // is not a safe relative path) or "previous version %s is incomplete" (its
  // entry file is missing), the record unchanged. With settings.hold, also
  // records the version left in hold.json; refused first, with nothing
  // changed, by "cannot hold engine v%d: its signed metadata is not kept".
  Result<Current> Rollback() const;

  // Whether a player runs from the version folder dir (see PlayerRunning),
  // or what the is_running hook says.
  bool Running(std::string_view dir, std::string_view exe) const;

 private:
  // An assembly is a stage-by-stage run of Assemble, through this installer.
  friend class Assembly;

  // Installs the signed version of component next to what is installed
  // (current, or none), swaps it in and records it with build_id; fills
  // result's reused, downloaded and downloaded_bytes. Errors leave the
  // installed version as it was; the staging folder and partial downloads
  // stay for the next run.
  Status Assemble(const Context& ctx, const Refreshed& refreshed, const std::optional<Current>& current,
                  UpdateResult& result) const;
  // After a commit: deletes every entry of game/ except the recorded and
  // previous folders and any a player runs from, the download cache, and
  // the kept engine targets of every other folder.
  void Cleanup(const Current& record) const;
  // err, a failed refresh from store, with the cause named when the anchor
  // is not the store's first root.
  Error ExplainAnchorMismatch(const Context& ctx, Source& store, const Error& err) const;
  // The trust refresh and the choice of release (ChooseRelease), from the
  // store, or with mirrors (a MirrorSource) from one copy at a time, first
  // to last in line, until one passes (mirror_refresh.cpp).
  Result<Refreshed> RefreshTrusted(const Context& ctx) const;
  // The same from store alone: every file it reads comes from there.
  Result<Refreshed> RefreshFrom(const Context& ctx, Source& store) const;
  // Whether every file of component exists under the version folder dir at
  // exactly its signed size; reads no content.
  bool QuickCheck(std::string_view dir, const Component& component) const;
  // Whether current is version of this installer's channel with every file
  // of component at its signed size: nothing for an update to do.
  bool UpToDate(const std::optional<Current>& current, const Component& component,
                uint32_t version) const;
  // The state folder of the trust refresh: the channel's own, or StateDir.
  std::string RefreshDir() const;
  // The release to work with when the store's newest is held back by a
  // hold or a staged rollout; fills refreshed's instead and held_back. The
  // rollout file comes from store, which the refresh read.
  Status ChooseRelease(const Context& ctx, Source& store, Refreshed& refreshed) const;
  // The hold's part of ChooseRelease: whether it applies (and then fills
  // refreshed); a hold that a newer release ended is removed.
  bool ApplyHold(Refreshed& refreshed, const std::optional<Current>& current) const;
  // The " ; vN is held back ..." end of the done line; empty when nothing is.
  static std::string HeldBackNote(const Refreshed& refreshed);
  // Verify against metadata already refreshed.
  Result<Verified> VerifyAgainst(const Refreshed& refreshed) const;
  // Update with metadata already refreshed, its duration counted from start.
  Result<UpdateResult> UpdateFrom(const Context& ctx, Refreshed refreshed,
                                  std::chrono::steady_clock::time_point start) const;

  // The download workers to start: parallel, 4 when below 1, at most
  // kMaxParallel.
  int64_t Workers() const;
  // The downloads to keep in flight: Workers(), or the store's
  // DownloadsAtOnce (at most kMaxParallel) when that is more and
  // in_flight_from_store is set.
  int64_t InFlight() const;

  // Reporting that does nothing without a reporter.
  void ReportPhase(std::string_view phase, std::string_view message) const;
  // Phase "plan" for file_count files, with the file and byte counters
  // from zero: they are this attempt's (an update retried while a player
  // runs counts again).
  void ReportPlanning(int64_t file_count) const;
  void ReportChange(const std::function<void(StatusRecord&)>& change) const;
  void ReportFileDone() const;

  InstallLayout layout_;
  InstallerSettings settings_;
  InstallHooks hooks_;
  platform::FileSystem* fs_;
  ObjectFetcher fetcher_;
};

}  // namespace kvt
