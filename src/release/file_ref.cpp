/*
 * Reads and writes the three fields in one fixed order, so both functions must change together.
 */
#include "release/file_ref.h"

namespace kvt {

FileRef ReadFileRef(BodyReader& r) {
  FileRef ref;
  ref.hash = r.H32();
  ref.length = r.U32();
  ref.version = r.U32();
  return ref;
}

void WriteFileRef(BodyWriter& w, const FileRef& ref) {
  w.H32(ref.hash);
  w.U32(ref.length);
  w.U32(ref.version);
}

}  // namespace kvt
