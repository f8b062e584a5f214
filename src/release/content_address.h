// Content addresses: how the engine store names the files that pins and
// engine targets point at. Metadata files pinned by a hash live at
// meta/<hex>.kvtm, file objects at objects/<first two hex digits>/<hex>.
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include "base/hex.h"  // every content address is Hex of a hash
#include "release/bytes32.h"

namespace kvt {

// "meta/" + Hex(hash) + ".kvtm": a snapshot or engine-targets file, where
// hash is the SHA-256 of the whole file.
std::string MetaPath(const Bytes32& hash);

// "objects/" + the first two digits of Hex(hash) + "/" + Hex(hash): a file
// object, where hash is its ObjectHash.
std::string ObjectPath(const Bytes32& hash);

}  // namespace kvt
