// File modes: whether a file is open to users other than its owner, for
// files that must stay private (the store publisher's private keys), and
// whether its owner may run it (files the publisher marks executable). Safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace kvt::platform {

// The permission bits (mode & 0777) of the file at path when its group or
// other users may read or write it; nullopt when only its owner may. Links
// are followed. On Windows always nullopt: files there have no such bits,
// and who may read them follows the access list inherited from their folder
// (a user's own folders are private by default). A file that cannot be
// examined is an error naming path (not-found kind when it does not exist).
Result<std::optional<uint32_t>> OpenToOtherUsers(std::string_view path);

// Whether the owner may execute the file at path (links followed), as the
// standard library reads the mode: on Windows, by the file's extension. A
// file whose mode cannot be read counts as not executable.
bool OwnerMayExecute(std::string_view path);

}  // namespace kvt::platform
