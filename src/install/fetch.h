// Fetching one signed file: its object is downloaded into a resumable partial
// file, checked against the signed object hash and size, decoded into a
// temporary file beside the destination while the decoded bytes are hashed,
// checked against the signed file hash and size, and only then renamed into
// place. A file that does not match never reaches its destination name.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "crypto/sha256.h"
#include "release/engine.h"

namespace kvt {

struct FileHash {
  int64_t size = 0;
  Sha256Digest digest{};
};

// The byte count and SHA-256 of a whole file, streamed through a fixed buffer.
Result<FileHash> hashFile(const std::string& path);

// Whether the file at path has exactly the signed size and hash of f.
bool matchesSigned(const std::string& path, const EngineFile& f);

// Decodes the object file src into dst by f's codec, bounded to f.size + 1
// bytes. The result reaches dst (by rename from dst + ".kvt-tmp") only when
// its size and SHA-256 are the signed ones; otherwise the temporary file is
// deleted and the error is a HashMismatch security failure. Folders above
// dst are created. An Exec file is made executable. With flush the file is
// flushed to stable storage before the rename; without it the caller makes
// it durable later (assembling flushes the whole file system once, before
// its swap).
Status decodeTo(const std::string& src, const std::string& dst, const EngineFile& f,
                bool flush = true);

// One destination of a fetched object: where the file goes and its signed
// record. Several destinations may share one object.
struct FetchTarget {
  std::string dst;
  const EngineFile* f;
  bool flush = true;  // false: made durable by a later flush (decodeTo)
};

}  // namespace kvt
