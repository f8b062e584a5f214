// The engine store's source when the store has mirrors: every copy (the
// store, then each mirror in the order given) opened as the store is,
// each read as the install's channel reads it, behind one MirrorSource.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/mirror_source.h"
#include "store/open_store.h"
#include "store/source.h"

namespace kvt::cli {

// The source for store (OpenStore with options) and its mirrors
// (OpenMirror), each wrapped in MakeChannelSource when channel is not
// empty. With no mirrors, the store's own source, exactly as without this;
// with some, a MirrorSource that tells notice when it leaves a copy, every
// URL copy but the last gets options.failover, and each copy's retries are
// told with its label before the failure. Fails with
// OpenStore's error for the store, or "mirror: " and OpenMirror's error.
Result<std::shared_ptr<Source>> OpenCopies(std::string_view store,
                                           std::span<const std::string> mirrors,
                                           StoreOptions options, const std::string& channel,
                                           MirrorSource::Notice notice);

}  // namespace kvt::cli
