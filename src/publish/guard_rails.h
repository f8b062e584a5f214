// Guard rails: the rules a change to a store must pass before anything is
// written, so that no publisher command can leave a store that clients
// refuse. Each failure says what to do instead. Pure functions of their
// inputs (the clock is passed in); safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "release/engine.h"
#include "release/role.h"
#include "release/root.h"

namespace kvt::publish {

// The largest file of role that clients accept (root/N.kvtm, timestamp.kvtm,
// and the pinned snapshot and engine targets).
int64_t MaxFileSize(Role role);

// A file of role of size bytes, refused above MaxFileSize.
Status CheckFileSize(Role role, int64_t size);

// The size of a file of role around a body of body_size bytes once it
// carries signatures signatures.
int64_t SignedFileSize(int64_t body_size, int signatures);

// A new expiry: refused when it is not after now (clients would refuse the
// file at once). flag names the option that set it.
Status CheckNotPast(std::string_view what, std::string_view flag, int64_t expires, int64_t now);

// A new version of what must be above the store's current one.
Status CheckVersionAbove(std::string_view what, uint32_t version, uint32_t current);

// The version after the store's current one; refused when current is
// already the highest a version can be, since clients refuse a version that
// wraps round to a lower one.
Result<uint32_t> NextVersion(std::string_view what, uint32_t current);

// How long a file of role usually lives, in seconds: the defaults of the
// commands that make them (root a year, engine targets and snapshot 90
// days, timestamp and rollout files a week). A stage or commit that asks
// for longer is refused unless that is asked for explicitly: a long-lived
// file given to an attacker keeps serving them long after the keys are
// rotated.
int64_t UsualLifetime(Role role);

// expires must lie within role's usual lifetime from now (an hour of clock
// difference between machines allowed). what names the file; allow_flag
// the flag that accepts more.
Status CheckUsualLifetime(std::string_view what, Role role, int64_t expires, int64_t now,
                          std::string_view allow_flag);

// The store's newest root must still be in force: clients refuse every
// file under an expired root.
Status CheckRootInForce(const Root& root, int64_t now);

// A timestamp keeps alive the snapshot and engine targets it leads to; one
// that outlives them (or points at expired ones) only hides a release that
// clients will refuse. what names the snapshot or engine targets and their
// version; expires is theirs.
Status CheckOutlivedBy(std::string_view what, int64_t expires, int64_t timestamp_expires,
                       int64_t now);

// Every component's files can be installed side by side (UninstallablePaths).
Status CheckInstallable(const Engine& engine);

}  // namespace kvt::publish
