// Snapshot: the body of a snapshot file (role 3), pinned by the timestamp;
// it pins the current engine targets. Its body is exactly 54 bytes: the
// 14-byte header and one FileRef. A plain value, readable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "release/file_ref.h"
#include "release/header.h"

namespace kvt {

struct Snapshot : Header {
  FileRef targets;  // pins the current engine-targets file

  // The body in the form ParseSnapshot reads.
  Result<std::string> Bytes() const;

  bool operator==(const Snapshot&) const = default;
};

// Parses a snapshot body; failures are the reader's BadFormat errors
// (reader.h).
Result<Snapshot> ParseSnapshot(std::string_view body);

}  // namespace kvt
