// Checking files against their signed records: hashing what is on disk and
// decoding a checked object into a temporary file beside its destination
// while the decoded bytes are hashed, which takes the destination's name
// only when it matches the signed file hash and size. A file that does not
// match never reaches its destination name. ObjectFetcher builds on these.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "crypto/sha256.h"
#include "platform/file_system.h"
#include "release/engine.h"
#include "store/source.h"  // Progress

namespace kvt {

struct FileHash {
  int64_t size = 0;
  Sha256Digest digest{};
};

// The byte count and SHA-256 of a whole file, streamed through a fixed buffer.
Result<FileHash> HashFile(const std::string& path);
// The same through fs, telling progress (when set) the size of every read.
Result<FileHash> HashFile(platform::FileSystem& fs, const std::string& path, const Progress& progress);

// Whether the file at path has exactly the signed size and hash of f.
bool MatchesSigned(const std::string& path, const EngineFile& f);

// Decodes the object file src into dst by f's codec, bounded to f.size + 1
// bytes. The result reaches dst (by rename from a temporary file beside it,
// TempPathBeside) only when its size and SHA-256 are the signed ones;
// otherwise the temporary file is deleted and the error is a HashMismatch
// security failure. Folders above
// dst are created. An Exec file is made executable. With flush the file is
// flushed to stable storage before the rename; without it the caller makes
// it durable later (assembling flushes the whole file system once, before
// its swap). progress, when set, is told the size of every read of src.
Status DecodeTo(platform::FileSystem& fs, const std::string& src, const std::string& dst,
                const EngineFile& f, bool flush = true, const Progress& progress = nullptr);

// Applies the binary patch file patch to the file base (the installed copy
// of an earlier version) into dst, by the same rules as DecodeTo: bounded to
// f.size + 1 bytes, and dst gets the result only when its size and SHA-256
// are the signed ones; otherwise the error is a HashMismatch security
// failure. A damaged patch or one for another base fails with the patch
// reader's error. Neither patch nor base is changed.
Status PatchTo(platform::FileSystem& fs, const std::string& patch, const std::string& base,
               const std::string& dst, const EngineFile& f, bool flush = true);

// One destination of a fetched object: where the file goes and its signed
// record. Several destinations may share one object.
struct FetchTarget {
  std::string dst;
  const EngineFile* f;
  bool flush = true;  // false: made durable by a later flush (DecodeTo)
};

}  // namespace kvt
