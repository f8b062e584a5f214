/*
 * Turns a stored object back into file bytes in two directions: a pulled reader, which Decode
 * drains into a sink, and a pushed sink, which the caller feeds and then finishes. Both choose by
 * codec between a pass-through and zlib's raw inflate. The zlib stream carries its state from one
 * call to the next, so an object's bytes must come in order and each decoder serves one object.
 * The pulled form knows no limit and leaves it to Decode, while the pushed form counts its own
 * output against one.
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
    // Zero tells the caller that the file has ended, so out must not be empty while more is
    // wanted. Once finished_ is set, src is not read again.
    if (out.empty() || finished_) return size_t{0};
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
      if (zs_.avail_in == 0) {
        TRY_ASSIGN(const size_t got, src_.Read(in_));
        if (got == 0) return Fail("raw DEFLATE: stream ends before its final block");
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(got);
      }
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      // Z_BUF_ERROR only means that inflate could make no progress with the buffers it had, so it
      // is not treated as damage.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(Errorf("raw DEFLATE: %s", zs_.msg != nullptr ? zs_.msg : "damaged stream"));
      }
    }
    return static_cast<size_t>(want - zs_.avail_out);
  }

 private:
  ByteReader& src_;
  // Zeroed because inflateInit2 reads the allocator fields, where null selects zlib's own
  // allocator.
  z_stream zs_{};
  bool initialised_ = false;
  bool finished_ = false;
  std::array<char, kBufferSize> in_;
};

// Codec 0 (and any other), pushed: the object is the file.
class PassThroughSink : public EndingSink {
 public:
  PassThroughSink(ByteSink& out, uint64_t limit) : out_(out), limit_(limit) {}
  Status Write(std::string_view data) override {
    // Cutting n to what is left keeps decoded_ from passing limit_, so the subtraction cannot
    // wrap. With a limit of 10 and writes of 7 bytes, 7 pass, then 3, then none.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), limit_ - decoded_));
    if (n == 0) return {};
    TRY(out_.Write(data.substr(0, n)));
    decoded_ += n;
    return {};
  }
  Status Finish() override { return {}; }

 private:
  ByteSink& out_;
  const uint64_t limit_;
  uint64_t decoded_ = 0;
};

class InflateSink : public EndingSink {
 public:
  InflateSink(ByteSink& out, uint64_t limit) : out_(out), limit_(limit) {}
  ~InflateSink() override {
    if (initialised_) inflateEnd(&zs_);
  }
  InflateSink(const InflateSink&) = delete;
  InflateSink& operator=(const InflateSink&) = delete;

  Status Write(std::string_view data) override {
    // Input after the end or the limit is accepted and dropped, so the caller can keep pushing the
    // rest of the object without an error.
    if (finished_ || decoded_ == limit_ || data.empty()) return {};
    if (!initialised_) {
      // Negative window bits select a raw stream: no zlib header or trailer.
      if (inflateInit2(&zs_, -15) != Z_OK)
        return Fail("raw DEFLATE: cannot start the decompressor");
      initialised_ = true;
      buf_ = std::make_unique<char[]>(kBufferSize);
    }
    // The cast is needed because zlib declares next_in without const; inflate only reads through
    // it. The pointer is set anew on every Write, so data need not outlive the call.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    // A full output buffer may leave output pending inside the decompressor
    // even when all input is taken, so it runs until neither is left.
    do {
      // Never zero, since both the test at the top and the one ending the loop leave at the limit.
      // A limit of 100,000 gives a room of 65,536 and, once that is filled, 34,464.
      const uInt room = static_cast<uInt>(std::min<uint64_t>(kBufferSize, limit_ - decoded_));
      zs_.next_out = reinterpret_cast<Bytef*>(buf_.get());
      zs_.avail_out = room;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Fail(Errorf("raw DEFLATE: %s", zs_.msg != nullptr ? zs_.msg : "damaged stream"));
      }
      const uInt made = room - zs_.avail_out;
      if (made > 0) TRY(out_.Write(std::string_view(buf_.get(), made)));
      decoded_ += made;
      if (rc == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      // Z_BUF_ERROR here is the normal end of an extra round that found nothing pending; the next
      // Write brings more input.
      if (rc == Z_BUF_ERROR || decoded_ == limit_) break;
    } while (zs_.avail_in > 0 || zs_.avail_out == 0);
    return {};
  }

  Status Finish() override {
    // Only here can a stream cut short be noticed, because Write cannot tell a pause from the end.
    if (finished_ || decoded_ == limit_) return {};
    return Fail("raw DEFLATE: stream ends before its final block");
  }

 private:
  ByteSink& out_;
  const uint64_t limit_;
  z_stream zs_{};
  bool initialised_ = false;
  bool finished_ = false;
  uint64_t decoded_ = 0;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

// An unknown codec is not an error here; ParseEngine already refuses file entries whose codec is
// above kCodecDeflate.
std::unique_ptr<EndingSink> OpenDecodeSink(uint8_t codec, ByteSink& out, uint64_t limit) {
  if (codec == kCodecDeflate) return std::make_unique<InflateSink>(out, limit);
  return std::make_unique<PassThroughSink>(out, limit);
}

std::unique_ptr<ByteReader> OpenDecoder(uint8_t codec, ByteReader& src) {
  if (codec == kCodecDeflate) return std::make_unique<InflateReader>(src);
  return std::make_unique<PassThrough>(src);
}

Result<uint64_t> Decode(uint8_t codec, ByteReader& src, ByteSink& sink, uint64_t limit) {
  const std::unique_ptr<ByteReader> decoder = OpenDecoder(codec, src);
  std::array<char, kBufferSize> buf;
  uint64_t copied = 0;
  while (copied < limit) {
    // Asking for no more than the limit leaves keeps the count exact, but the stream's end may
    // then go unread, so damage after the limit is not reported.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - copied));
    TRY_ASSIGN(const size_t n, decoder->Read(std::span<char>(buf.data(), want)));
    // The file ended before the limit, so the count returned is its real length and the caller has
    // to compare it with the size it expects.
    if (n == 0) break;
    TRY(sink.Write(std::string_view(buf.data(), n)));
    copied += n;
  }
  return copied;
}

}  // namespace kvt
