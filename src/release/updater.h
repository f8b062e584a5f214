// Updater: the trust refresh. Starting from a trust anchor (a root file that
// ships with the bootstrapper), it walks the store's chain of newer roots,
// then the pins timestamp -> snapshot -> engine targets, checking threshold
// signatures, versions, pinned lengths and hashes, expiry, and rollback
// against the copies it trusted last time. Those copies live in the state
// folder, each exactly as fetched:
//
//   roots/N.kvtm     every root beyond the anchor that passed the chain checks
//   timestamp.kvtm   the last accepted timestamp
//   snapshot.kvtm    the last accepted snapshot
//   engine.kvtm      the last accepted engine targets
//
// Store layout read here: root/N.kvtm, timestamp.kvtm and meta/<hash>.kvtm
// (content_address.h). An Updater is set up for one refresh and keeps nothing
// between refreshes but what its caller lends it (AcceptedEngine); a refresh
// runs on the calling thread, which checks every file, in order, but it may
// ask the store for a file it will need next on a thread of its own
// (PendingFetch) while it checks the one before. Two refreshes over one state folder are not
// coordinated, but every copy is replaced whole (WriteAtomic), so neither
// sees a torn file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time_format.h"
#include "release/engine.h"
#include "release/fetcher.h"
#include "release/file_ref.h"
#include "release/pending_fetch.h"
#include "release/role.h"
#include "release/root.h"
#include "release/snapshot.h"
#include "release/timestamp.h"

namespace kvt {

// Every read from the store is bounded before it is accepted.
inline constexpr int64_t kMaxRootFileSize = 65'536;
inline constexpr int64_t kMaxTimestampFileSize = 16'384;
inline constexpr int64_t kMaxPinnedFileSize = 8'388'608;
// The root walk ends after this many steps beyond the anchor.
inline constexpr int kMaxRootSteps = 64;

// The verified metadata of a successful refresh.
struct Trusted {
  Root root;  // the final root of the chain
  Timestamp timestamp;
  Snapshot snapshot;
  Engine engine;
  // The engine-targets file exactly as fetched (envelope and signatures): the
  // same bytes that are saved as engine.kvtm.
  std::string engine_bytes;
  // Bytes read from the store during this refresh: roots fetched from the
  // store (not local copies), the timestamp, and the snapshot and the engine
  // targets unless the saved copy was already the pinned file.
  int64_t fetched = 0;
};

// Engine targets a caller has done with, kept for a later refresh in the
// same process (the driver refreshes again before staging a self-update,
// right after an update has used the same file). A refresh that meets the
// same file (by its pinned hash) under the same root takes the record from
// here instead of checking its signatures and parsing megabytes again: both
// are functions of those two alone. Versions, expiry and rollback are still
// checked every time. The record is handed over, never copied: a release
// of many files would otherwise hold it twice.
class AcceptedEngine {
 public:
  // Keeps engine, the engine targets whose file hashes as file_hash and
  // whose signatures root vouched for, in place of anything kept before.
  void Keep(const Bytes32& file_hash, Root root, Engine engine);
  // The kept record when it is of that file under that root; nothing is
  // kept afterwards either way.
  std::optional<Engine> Take(const Bytes32& file_hash, const Root& root);

 private:
  std::mutex mu_;
  Bytes32 file_hash_{};
  Root root_;
  std::optional<Engine> engine_;
};

struct Updater {
  Fetcher* store = nullptr;         // the engine store
  std::string dir;                  // folder of the trusted copies (the state folder)
  std::string anchor;               // bytes of the trust anchor root file
  std::function<SystemTime()> now;  // empty: the system clock
  AcceptedEngine* accepted = nullptr;  // absent: nothing kept is taken
  // The release channel the install follows (channel.h), or empty for
  // none. When set, engine targets signed for another channel are refused,
  // and the timestamp and snapshot are saved only once the engine targets
  // they lead to passed that check: one channel's timestamp, saved, would
  // otherwise pin this install above every version its own channel has.
  std::string channel;

  // The refresh. Errors, returned unchanged from where they arise (files the
  // refresh had already accepted stay saved):
  //   the anchor's and every file's BadFormat and BadSignature failures;
  //   RootChain  "root/%s carries version %d"
  //   Expired    "root v%d expired at %s", "timestamp v%d expired at %s
  //              (freeze attack or stale mirror)", "snapshot v%d expired",
  //              "engine targets v%d expired"
  //   Rollback   RollbackErr for "timestamp", "snapshot (via timestamp)",
  //              "snapshot", "engine targets (via snapshot)", "engine targets"
  //   HashMismatch "snapshot version differs from the timestamp's",
  //              "engine targets version differs from the snapshot's"
  //   HashMismatch "engine targets v%d are for channel %q, not %q" (with
  //              channel set: the file's version and channel, the wanted one)
  //   FetchPinned's failures; the plain error "the store has no
  //   timestamp.kvtm"; the store's and the file system's own errors.
  // Expiry is tested against the clock read once at the start, in whole
  // seconds; metadata is valid only while that is below its Expires.
  //
  // A root that changes the timestamp or snapshot keys deletes the saved
  // timestamp.kvtm and snapshot.kvtm, and one that changes the engine-targets
  // keys deletes engine.kvtm, when it is first accepted from the store: that
  // lets a store recover from versions pushed up by a compromised key. Walking
  // the saved copy of such a root later deletes nothing, so the rollback
  // checks keep protecting against older releases signed by the new keys.
  Result<Trusted> Refresh(const Context& ctx) const;

  // The clock in whole seconds since 1970 UTC (rounded down): now() when set,
  // else the system clock.
  int64_t NowSeconds() const;

  // Fetches meta/<ref.hash>.kvtm and checks it against its pin; what names
  // the file in messages ("snapshot" or "engine targets"):
  //   LengthMismatch "pinned %s length %d is out of range" (0 or above 8 MiB)
  //   plain          "the store is missing %s %s" (what, the hash in hex)
  //   LengthMismatch "%s length %d != pinned %d"
  //   HashMismatch   "%s hash does not match the pinned hash"
  Result<std::string> FetchPinned(const Context& ctx, std::string_view what,
                                  const FileRef& ref) const;

  // The copy saved as dir/name when it is exactly the file ref pins (its
  // length and SHA-256), else none. Such a copy is the pinned file byte for
  // byte, so the refresh takes it instead of downloading the same bytes
  // again, and checks it like a fetched one.
  std::optional<std::string> KeptPinned(std::string_view name, const FileRef& ref) const;

  // WriteAtomic of data to dir/name (name with forward slashes).
  Status Save(std::string_view name, std::string_view data) const;

  // The body of the saved copy dir/name parsed as an envelope of role, or
  // none on any failure. Signatures are not checked again: the copy was
  // verified before it was saved.
  std::optional<std::string> LoadBody(std::string_view name, Role role) const;
  std::optional<Timestamp> LoadTimestamp() const;
  std::optional<Snapshot> LoadSnapshot() const;
  std::optional<Engine> LoadEngine() const;

 private:
  // Where a pinned file is going to come from, found out as soon as its pin
  // can be read: the saved copy (KeptPinned), else the store, already asked
  // when it allows several fetches at once.
  struct Pinned {
    std::optional<std::string> kept;
    std::unique_ptr<PendingFetch> ahead;  // none: not asked yet
  };
  // What a snapshot asked for ahead leads to: the engine targets it pins,
  // looked ahead for on the snapshot's own thread the moment it arrived,
  // while the timestamp before it may still be being saved.
  struct Next {
    std::optional<FileRef> ref;  // the pin read, unchecked, from the snapshot
    Pinned engine;
  };
  // The Pinned of the file ref pins (none: nothing to look for), to be
  // saved as name. With next, the file asked for is a snapshot, and next
  // learns of the engine targets it pins.
  Pinned LookAhead(const Context& ctx, std::string_view name, const std::optional<FileRef>& ref,
                   const std::shared_ptr<Next>& next = nullptr) const;
  // FetchPinned that takes the answer of ahead, when it asked for this
  // file, instead of asking again.
  Result<std::string> FetchPinned(const Context& ctx, std::string_view what, const FileRef& ref,
                                  PendingFetch* ahead) const;
};

// The Rollback failure "rollback rejected: %s version %d is older than
// trusted %d" with what, the offered version and the trusted one.
Error RollbackErr(std::string_view what, uint32_t version, uint32_t trusted);

// An expiry instant as the refresh prints it: UTC, "2031-05-09 07:03:00
// +0000 UTC" style, zero-padded, whole seconds.
std::string PrintedExpiry(int64_t unix_seconds);

}  // namespace kvt
