/*
 * Decoding is driven by demand: Decode asks a reader for at most one buffer of output, and the
 * inflater asks its source for input only when it has none left. The codec picks either a plain
 * forwarder or the inflater, which keeps its zlib state and unused input between calls. A read of
 * zero bytes means the end, so the inflater keeps working until it has output, the stream ends or
 * an error occurs.
 */
#include "release/decode.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "base/format.h"
#include "release/engine.h"

namespace kvt {
namespace {

constexpr size_t kBufferSize = 64 * 1024;

// Codec 0 (and any other): the object is the file.
class PassThrough : public ByteReader {
 public:
  explicit PassThrough(ByteReader& src) : src_(src) {}
  Result<size_t> Read(std::span<char> out) override { return src_.Read(out); }

 private:
  ByteReader& src_;
};

class InflateReader : public ByteReader {
 public:
  explicit InflateReader(ByteReader& src) : src_(src) {}
  ~InflateReader() override {
    if (initialised_) inflateEnd(&zs_);
  }
  // A copy would share zlib's internal state, and both destructors would then release it.
  InflateReader(const InflateReader&) = delete;
  InflateReader& operator=(const InflateReader&) = delete;

  Result<size_t> Read(std::span<char> out) override {
    if (out.empty() || finished_) return size_t{0};
    // Starting on the first read lets a failure come back as a Result, which a constructor could
    // not return.
    if (!initialised_) {
      // Negative window bits select a raw stream: no zlib header or trailer.
      if (inflateInit2(&zs_, -15) != Z_OK)
        return Fail("raw DEFLATE: cannot start the decompressor");
      initialised_ = true;
    }
    const uInt want = static_cast<uInt>(std::min<size_t>(out.size(), kBufferSize));
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = want;
    // Loop until some output appears: a stretch of input may yield none
    // (block headers, a dynamic Huffman table).
    while (zs_.avail_out == want) {
      // Refilling waits until the input is used up, because next_in points into in_ and a new read
      // overwrites that buffer from its start.
      if (zs_.avail_in == 0) {
        TRY_ASSIGN(const size_t got, src_.Read(in_));
        if (got == 0) return Fail("raw DEFLATE: stream ends before its final block");
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(got);
      }
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      // Output produced together with the end of the stream is still returned; the following Read
      // gives 0.
      if (rc == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      // Z_BUF_ERROR only means that no progress was possible with the present buffers, so the loop
      // goes on and fetches more input.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(Errorf("raw DEFLATE: %s", zs_.msg != nullptr ? zs_.msg : "damaged stream"));
      }
    }
    return static_cast<size_t>(want - zs_.avail_out);
  }

 private:
  ByteReader& src_;
  z_stream zs_{};
  bool initialised_ = false;
  bool finished_ = false;
  std::array<char, kBufferSize> in_;
};

}  // namespace

std::unique_ptr<ByteReader> OpenDecoder(uint8_t codec, ByteReader& src) {
  if (codec == kCodecDeflate) return std::make_unique<InflateReader>(src);
  return std::make_unique<PassThrough>(src);
}

Result<uint64_t> Decode(uint8_t codec, ByteReader& src, ByteSink& sink, uint64_t limit) {
  const std::unique_ptr<ByteReader> decoder = OpenDecoder(codec, src);
  std::array<char, kBufferSize> buf;
  uint64_t copied = 0;
  while (copied < limit) {
    // Capping the request keeps the sink from getting more than the limit: with a limit of 70000,
    // after a full 65536 bytes the next request is for 4464.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - copied));
    TRY_ASSIGN(const size_t n, decoder->Read(std::span<char>(buf.data(), want)));
    if (n == 0) break;
    TRY(sink.Write(std::string_view(buf.data(), n)));
    copied += n;
  }
  return copied;
}

}  // namespace kvt
