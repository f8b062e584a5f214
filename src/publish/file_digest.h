// The SHA-256 and length of a whole local file of the store, read through
// one fixed buffer: how the publisher checks what a store holds (objects,
// patches) without trusting names.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "release/bytes32.h"

namespace kvt::publish {

Result<std::pair<Bytes32, uint64_t>> DigestFile(const std::string& path);

}  // namespace kvt::publish
