// RefreshStoreFolder: the bootstrapper's trust refresh of an engine store
// kept in a folder, read through the same folder source the bootstrapper
// opens for a local store, so tests of the publisher check what they wrote
// the way a user's bootstrapper would.
#pragma once

#include <string>

#include "base/error.h"
#include "release/updater.h"

namespace kvt::test {

// Refreshes from the store folder store, trusting anchor (root metadata
// bytes) and keeping the trusted copies in the folder state.
Result<Trusted> RefreshStoreFolder(const std::string& store, const std::string& state,
                                   const std::string& anchor);

}  // namespace kvt::test
