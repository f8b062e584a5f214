// Playing offline: which failures of the update that `run` makes before its
// launch still let the installed version start (with -offline-ok), and what
// the run then says about it. The installed files were checked against
// their signed hashes when they were installed; a store that cannot be
// reached (or that shows a certificate nobody trusts) and metadata past its
// expiry tell nothing against them. A failed
// check of what the store did serve (a bad signature, a rollback, a hash
// mismatch) may be an attack under way, and never lets a player start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "install/current.h"

namespace kvt::cli {

// Why a run starts the installed version without updating.
struct OfflineCause {
  std::string_view kind;  // the update failure's ErrorKindName: "Network", "Expired", "Certificate"
  std::string_view why;   // in words, for the status message
};

// The cause when err, the update's failure, lets the installed version
// start without updating; none for any other failure, and never for a
// cancelled run (Ctrl+C, SIGTERM, SIGHUP).
std::optional<OfflineCause> OfflineCauseOf(const Error& err);

inline bool AllowsOfflineStart(const Error& err) { return OfflineCauseOf(err).has_value(); }

// The message of phase "offline": "starting engine v3 (1.0.3) without
// updating: the store could not be reached" (the build id left out when
// the record has none).
std::string OfflineMessage(const Current& installed, const OfflineCause& cause);

}  // namespace kvt::cli
