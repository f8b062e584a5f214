// FileRef: the pin of one metadata file, by which a timestamp names its
// snapshot and a snapshot its engine targets. 40 bytes in a body:
//   h32 Hash     SHA-256 of the whole pinned file (envelope and signatures)
//   u32 Length   exact length of the pinned file in bytes
//   u32 Version  the Version its body header must carry
#pragma once

#include <cstdint>

#include "release/body_reader.h"
#include "release/body_writer.h"
#include "release/bytes32.h"

namespace kvt {

inline constexpr size_t kFileRefSize = 40;

struct FileRef {
  Bytes32 hash{};
  uint32_t length = 0;
  uint32_t version = 0;

  bool operator==(const FileRef&) const = default;
};

FileRef ReadFileRef(BodyReader& r);
void WriteFileRef(BodyWriter& w, const FileRef& ref);

}  // namespace kvt
