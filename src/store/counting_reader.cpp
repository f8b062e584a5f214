/*
 * Moves bytes from a Reader in bounded pieces, either reporting each read's size or writing the
 * bytes to a file.
 */
#include "store/counting_reader.h"

#include <algorithm>
#include <memory>
#include <string_view>

namespace kvt {

Result<size_t> CountingReader::Read(std::span<char> buf) {
  auto n = r.Read(buf);
  if (n && *n > 0 && on) on(static_cast<int64_t>(*n));
  return n;
}

Result<int64_t> CopyN(platform::File& dst, Reader& src, int64_t n, DownloadTap* tap) {
  // On the heap: several workers copy at once and their stacks stay small.
  const auto buf = std::make_unique<char[]>(kCopyBufferSize);
  int64_t copied = 0;
  while (copied < n) {
    // With n at 40000 and full reads, the pieces are 32768 and 7232 bytes.
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(n - copied, static_cast<int64_t>(kCopyBufferSize)));
    TRY_ASSIGN(const size_t got, src.Read(std::span<char>(buf.get(), want)));
    if (got == 0) break;
    TRY(dst.Write(std::string_view(buf.get(), got)));
    // Comes after the write, so tap sees no piece whose write failed.
    if (tap) tap->Write(std::string_view(buf.get(), got));
    copied += static_cast<int64_t>(got);
  }
  return copied;
}

}  // namespace kvt
