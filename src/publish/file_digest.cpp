/*
 * Reads a regular file once, a buffer at a time, and feeds the hash and the byte count from the
 * same reads, so both describe exactly the same bytes.
 */
#include "publish/file_digest.h"

#include <vector>

#include "crypto/sha256.h"
#include "platform/file.h"
#include "store/counting_reader.h"

namespace kvt::publish {

Result<std::pair<Bytes32, uint64_t>> DigestFile(const std::string& path) {
  TRY_ASSIGN(platform::File f, platform::File::OpenReadRegular(path));
  Sha256 sha;
  uint64_t size = 0;
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    TRY_ASSIGN(const size_t n, f.Read(buf));
    if (n == 0) break;
    sha.Update(buf.data(), n);
    size += n;
  }
  return std::pair{sha.Final(), size};
}

}  // namespace kvt::publish
