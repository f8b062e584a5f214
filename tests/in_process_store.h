// A signed engine store made in this process with the publisher, for tests
// that drive the installer directly (through a file system or a store of
// their own) rather than through the built programs. Each role has one key:
// test::TestKey(1) root, 2 timestamp, 3 snapshot, 4 engine targets.
#pragma once

#include <string>

#include "base/error.h"
#include "publish/publisher.h"

namespace kvt::test {

// Creates the store at store with its first root.
Status InitInProcessStore(const std::string& store);

// Options that publish into store with the role keys and an expiry far
// ahead; the caller adds the components.
publish::PublishOptions InProcessPublishOptions(const std::string& store);

}  // namespace kvt::test
