// Hashing a local file: its byte count and SHA-256, streamed through a fixed
// buffer, and whether it is exactly a signed file. Planning, verify and the
// self-update check what is already on disk this way before trusting it.
#pragma once

#include <cstdint>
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

}  // namespace kvt
