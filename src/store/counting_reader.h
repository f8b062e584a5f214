// Byte streams as the store copies them: FileReader, countingReader (which
// reports every read to a progress callback) and copyN (the bounded,
// fixed-buffer copy into a file that every Download ends with).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/byte_stream.h"
#include "base/error.h"
#include "platform/file.h"
#include "store/source.h"

namespace kvt {

// A stream of bytes read in order: the store's streams are the ones the
// rest of the program reads, so a download body can feed a decoder directly.
using Reader = ByteReader;

// A local file read from its current position.
class FileReader final : public Reader {
 public:
  explicit FileReader(platform::File& f) : f_(f) {}
  Result<size_t> Read(std::span<char> buf) override { return f_.Read(buf); }

 private:
  platform::File& f_;
};

// Passes reads through from r and tells on (when present) the size of every
// read that returned bytes.
struct CountingReader final : Reader {
  CountingReader(Reader& r, const Progress& on) : r(r), on(on) {}
  Result<size_t> Read(std::span<char> buf) override;

  Reader& r;
  const Progress& on;
};

// The buffer every Download copies through, so memory does not grow with the
// size of an object.
inline constexpr size_t kCopyBufferSize = 32 * 1024;

// Copies from src to dst's position until n bytes are copied or src ends,
// through one buffer of kCopyBufferSize bytes, telling tap (when given)
// each piece once it is written. Never reads past the n-th byte. Returns
// the count copied (less than n when src ended early, which is not an error
// here), or the first read or write failure.
Result<int64_t> CopyN(platform::File& dst, Reader& src, int64_t n, DownloadTap* tap = nullptr);

}  // namespace kvt
