// Timestamp: the body of timestamp.kvtm (role 4), the short, often re-signed
// file that pins the current snapshot. Its body is exactly 54 bytes: the
// 14-byte header and one FileRef. A plain value, readable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "release/file_ref.h"
#include "release/header.h"

namespace kvt {

struct Timestamp : Header {
  FileRef snapshot;  // pins the current snapshot file

  // The body in the form ParseTimestamp reads.
  Result<std::string> Bytes() const;

  bool operator==(const Timestamp&) const = default;
};

// Parses a timestamp body; failures are the reader's BadFormat errors
// (reader.h).
Result<Timestamp> ParseTimestamp(std::string_view body);

}  // namespace kvt
