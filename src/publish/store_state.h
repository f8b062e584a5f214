// The state of an engine store as the publisher sees it: the newest
// root of its chain and the current release (timestamp, snapshot, engine
// targets), read through the same layout the bootstrapper fetches. Every
// subcommand that changes a store starts here, so it signs against the root
// clients will end up trusting and numbers its files after the current ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "publish/store_writer.h"
#include "release/engine.h"
#include "release/root.h"
#include "release/snapshot.h"
#include "release/timestamp.h"

namespace kvt::publish {

struct StoreState {
  Root root;              // the newest root of the chain
  std::string root_file;  // its file, as signed
  // The current release, when the store has a timestamp.kvtm.
  std::optional<Timestamp> timestamp;
  std::string timestamp_file;  // its file as read: what the next one replaces
  std::optional<Snapshot> snapshot;
  std::string snapshot_file;  // its file, as signed
  std::optional<Engine> engine;
  // Whether the current release's three files meet their thresholds under
  // the newest root; false after a rotation replaced the keys that signed
  // them, until they are signed again.
  bool release_signed = false;
};

// Reads root/1.kvtm, then root/2.kvtm, ... while they exist, checking each
// link as a client would (signed by the previous and by its own root keys,
// carrying the next version). Then the current release: the timestamp, and
// the snapshot and engine targets through their pins (length and hash).
// The release files' signatures do not decide whether they load: after a
// key rotation the current release is signed by keys the newest root no
// longer lists, and the publisher still needs its version numbers and
// files; release_signed tells whether clients would accept it.
Result<StoreState> LoadStore(StoreWriter& store);
// The same of the store in a local folder.
Result<StoreState> LoadStore(std::string_view folder);

}  // namespace kvt::publish
