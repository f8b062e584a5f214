/*
 * Converts a Snapshot to and from its body bytes, reading and writing the header before the file
 * reference.
 */
#include "release/snapshot.h"

namespace kvt {

Result<Snapshot> ParseSnapshot(std::string_view body) {
  BodyReader r(body);
  Snapshot s;
  static_cast<Header&>(s) = r.ReadHeader(Role::kSnapshot);
  s.targets = ReadFileRef(r);
  // Reports earlier read failures as well as trailing bytes.
  TRY(r.End());
  return s;
}

Result<std::string> Snapshot::Bytes() const {
  BodyWriter w;
  w.WriteHeader(Role::kSnapshot, *this);
  WriteFileRef(w, targets);
  return std::move(w).Finish();
}

}  // namespace kvt
