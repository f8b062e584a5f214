// Staging a new bootstrapper: after an update, the bootstrapper's own signed
// file is fetched next to the running executable (".new") and recorded in
// "selfupdate.json", to take over at the next start. Runs on the driver's
// thread; the download itself goes through the installer's object fetcher.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "install/object_fetcher.h"
#include "release/engine.h"

namespace kvt {

// Compares the running executable exe with the entry of the
// "bootstrap-windows-amd64" component of engine (the verified metadata of the
// current refresh) and stages the signed file at StagedPath(exe) when they
// differ in any way, whichever of the two is newer.
//
// Returns false when the release has no bootstrapper (or one without an
// entry), and when exe already is the signed file; a staged file left from
// before is then deleted. Returns true when a verified file is staged and
// recorded, without a download when the staged file already matches.
//
// Errors: the fetch's (a store error as "<path>: <error>", a HashMismatch
// security failure), a failure to create cache/downloads or to mark the
// staged file executable (the file is then removed), or the record's write
// after a successful staging (the staged file then stays without a record,
// which the next start discards).
Result<bool> StageSelfUpdate(const ObjectFetcher& fetcher, const Context& ctx, const std::string& exe,
                             const Engine& engine);

}  // namespace kvt
