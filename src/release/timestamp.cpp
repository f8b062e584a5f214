/*
 * Converts a Timestamp to and from its body bytes, with the header first and the snapshot pin
 * after it.
 */
#include "release/timestamp.h"

namespace kvt {

Result<Timestamp> ParseTimestamp(std::string_view body) {
  BodyReader r(body);
  Timestamp t;
  static_cast<Header&>(t) = r.ReadHeader(Role::kTimestamp);
  t.snapshot = ReadFileRef(r);
  // Failures of the reads above surface here too.
  TRY(r.End());
  return t;
}

Result<std::string> Timestamp::Bytes() const {
  BodyWriter w;
  w.WriteHeader(Role::kTimestamp, *this);
  WriteFileRef(w, snapshot);
  return std::move(w).Finish();
}

}  // namespace kvt
