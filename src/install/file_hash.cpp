/*
 * Hashes a file chunk by chunk while adding up its length, so memory use does not grow with the
 * file. The public forms differ in how they open the file and whether reads are reported.
 */
#include "install/file_hash.h"

#include <array>

#include "platform/file.h"

namespace kvt {
namespace {

// HashFile, telling progress (when set) the size of every read.
Result<FileHash> HashCounting(platform::File file, const Progress& progress) {
  Sha256 sha;
  FileHash out;
  std::array<char, 256 * 1024> buf;
  for (;;) {
    TRY_ASSIGN(const size_t n, file.Read(buf));
    // Zero bytes means the end; an empty file yields size 0 and the hash of no input.
    if (n == 0) break;
    sha.Update(buf.data(), n);
    out.size += static_cast<int64_t>(n);
    if (progress) progress(static_cast<int64_t>(n));
  }
  out.digest = sha.Final();
  return out;
}

}  // namespace

Result<FileHash> HashFile(const std::string& path) {
  TRY_ASSIGN(platform::File file, platform::File::OpenRead(path));
  return HashCounting(std::move(file), nullptr);
}

Result<FileHash> HashFile(platform::FileSystem& fs, const std::string& path, const Progress& progress) {
  TRY_ASSIGN(platform::File file, fs.OpenRead(path));
  return HashCounting(std::move(file), progress);
}

bool MatchesSigned(const std::string& path, const EngineFile& f) {
  const auto h = HashFile(path);
  // A file that cannot be read counts as not matching.
  return h && h->digest == f.hash && h->size == static_cast<int64_t>(f.size);
}

}  // namespace kvt
