// SelfUpdateRecord: what the state file "selfupdate.json" says about a staged
// bootstrapper. It is written only after the staged file was checked against
// the signed metadata, and it is all that applying trusts at the next start,
// before any metadata is loaded. Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "install/install_layout.h"
#include "platform/file_system.h"
#include "release/engine.h"

namespace kvt {

struct SelfUpdateRecord {
  std::string hash;      // signed SHA-256 of the entry file, 64 hex digits
  uint64_t size = 0;     // its signed size in bytes
  uint32_t version = 0;  // the engine release that carried it; informational
};

// The record as compact JSON: "hash", "size", "version", no newline after.
std::string SelfUpdateJSON(const SelfUpdateRecord& rec);

// Decodes the record's text. Keys match exactly or without regard to letter
// case; absent or null members stay empty. Fails when the text is not JSON,
// not an object, or a member has the wrong type or range.
Result<SelfUpdateRecord> ParseSelfUpdateRecord(std::string_view text);

// Writes the record of the signed file f, carried by engine version version,
// to the layout's selfupdate.json with WriteAtomic; its error, if any.
Status RecordSelfUpdate(platform::FileSystem& fs, const InstallLayout& layout, const EngineFile& f,
                        uint32_t version);

}  // namespace kvt
