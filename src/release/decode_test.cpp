/*
 * Checks that the pulled and pushed decoders agree: the same objects go through Decode and through
 * the Push helper, and both must give the same bytes or the same error text. Small readers and
 * sinks stand at either end to force short reads, record the largest request or write, or fail on
 * purpose. Piece sizes from one byte to the whole object move the input boundaries around, which
 * exercises the state kept between calls.
 */
#include "release/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "release/engine.h"
#include "testing/raw_deflate.h"

namespace kvt {
namespace {

using test::RawDeflate;

// The numbers run 0, 919, 838 and so on, so the text is the same on every run and compresses
// without being one repeated byte. The final resize may cut the last line short.
std::string Text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  s.resize(n);
  return s;
}

// Hands out at most `piece` bytes per read and records the largest request.
class PieceReader : public ByteReader {
 public:
  PieceReader(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  Result<size_t> Read(std::span<char> out) override {
    largest_request = std::max(largest_request, out.size());
    // Becomes 0 once data_ is used up, which is how a ByteReader reports its end.
    const size_t n = std::min({out.size(), data_.size(), piece_});
    std::copy_n(data_.data(), n, out.data());
    data_.remove_prefix(n);
    return n;
  }
  size_t largest_request = 0;

 private:
  std::string_view data_;
  size_t piece_;
};

// Counts bytes and remembers the largest write, keeping nothing.
class CountingSink : public ByteSink {
 public:
  Status Write(std::string_view data) override {
    total += data.size();
    largest_write = std::max(largest_write, data.size());
    return {};
  }
  uint64_t total = 0;
  size_t largest_write = 0;
};

class FailingReader : public ByteReader {
 public:
  Result<size_t> Read(std::span<char>) override { return Fail("disk read error"); }
};

// The push form on the same object, handed over `piece` bytes at a time: the
// decoded bytes, or the first error of Write or Finish.
Result<std::string> Push(uint8_t codec, std::string_view object, uint64_t limit, size_t piece) {
  StringSink sink;
  const std::unique_ptr<EndingSink> decoder = OpenDecodeSink(codec, sink, limit);
  while (!object.empty()) {
    // A piece of SIZE_MAX hands over the whole object in one Write. An empty object skips the
    // loop, so Finish alone decides the result.
    const size_t n = std::min(piece, object.size());
    TRY(decoder->Write(object.substr(0, n)));
    object.remove_prefix(n);
  }
  TRY(decoder->Finish());
  return sink.data();
}

// The stored case uses compressed bytes as its file, so a decoder that inflated them regardless of
// the codec would be caught. The junk case shows that the end comes from the final block and not
// from the end of the input.
TEST(DecodeTest, DecodesOrPassesThrough) {
  const std::string text = Text(300'000);
  const std::string packed = RawDeflate(text);
  struct Case {
    const char* name;
    uint8_t codec;
    std::string object;
    std::string file;
  } cases[] = {
      {"raw DEFLATE", kCodecDeflate, packed, text},
      {"stored", kCodecStored, packed, packed},
      {"any other codec is passed through", 9, text, text},
      {"empty stored object", kCodecStored, "", ""},
      {"raw DEFLATE of nothing", kCodecDeflate, RawDeflate(""), ""},
      {"bytes after the final block are ignored", kCodecDeflate, packed + "junk", text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads of 7 bytes make the inflater refill in the middle of block headers and code tables,
    // where a round can use input and yield no output.
    PieceReader src(c.object, 7);
    StringSink sink;
    const auto n = Decode(c.codec, src, sink, UINT64_MAX);
    ASSERT_TRUE(n.has_value()) << n.error().text();
    EXPECT_EQ(*n, c.file.size());
    EXPECT_EQ(sink.data(), c.file);
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{100'000}, SIZE_MAX}) {
      const Result<std::string> pushed = Push(c.codec, c.object, UINT64_MAX, piece);
      ASSERT_TRUE(pushed.has_value()) << piece << ": " << pushed.error().text();
      EXPECT_TRUE(*pushed == c.file) << piece;
    }
  }
}

TEST(DecodeTest, StopsAtTheLimit) {
  const std::string text = Text(100'000);
  for (const uint8_t codec : {kCodecStored, kCodecDeflate}) {
    SCOPED_TRACE(int{codec});
    const std::string object = codec == kCodecDeflate ? RawDeflate(text) : text;
    StringReader src(object);
    StringSink sink;
    // The limit is far below the 64 KiB buffer, so a decoder that rounded up to whole buffers
    // would return too much.
    EXPECT_EQ(Decode(codec, src, sink, 1001).value(), 1001u);
    EXPECT_EQ(sink.data(), text.substr(0, 1001));
    // Pushed, the rest of the object is taken without being decoded.
    for (const size_t piece : {size_t{13}, SIZE_MAX}) {
      // For the stored codec, 77 pieces of 13 bytes make exactly 1001, so the limit falls on a
      // piece boundary; with SIZE_MAX it falls inside a single Write.
      EXPECT_EQ(Push(codec, object, 1001, piece).value(), text.substr(0, 1001)) << piece;
    }
  }
  // Past the limit a damaged rest goes unseen, as it does when read.
  const std::string packed = RawDeflate(text);
  // Finish must succeed here although the final block never came, because the 10 bytes were
  // reached first. The same cut without a limit fails in DamagedStreamsFail.
  EXPECT_EQ(Push(kCodecDeflate, packed.substr(0, packed.size() / 2), 10, 64).value(),
            text.substr(0, 10));
}

TEST(DecodeTest, DamagedStreamsFail) {
  const std::string packed = RawDeflate(Text(50'000));
  std::string bad_block = packed;
  // DEFLATE reads each byte from its lowest bit: the first 1 marks the final block and the next
  // two bits, 11, give the type.
  bad_block[0] = '\x07';  // final block of the reserved type 3
  // The first text is zlib's own message behind the prefix; the other two come from the decoder,
  // as zlib sees nothing wrong in input that merely stops.
  struct Case {
    const char* name;
    std::string object;
    std::string error;
  } cases[] = {
      {"reserved block type", bad_block, "raw DEFLATE: invalid block type"},
      {"cut short", packed.substr(0, packed.size() / 2),
       "raw DEFLATE: stream ends before its final block"},
      {"empty", "", "raw DEFLATE: stream ends before its final block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader src(c.object);
    StringSink sink;
    const auto n = Decode(kCodecDeflate, src, sink, UINT64_MAX);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().text(), c.error);
    // Pushed, the reserved type fails in Write, while the cut and the empty object fail only in
    // Finish. Push returns whichever comes first, so one expected text serves both forms.
    for (const size_t piece : {size_t{1}, size_t{1000}, SIZE_MAX}) {
      const Result<std::string> pushed = Push(kCodecDeflate, c.object, UINT64_MAX, piece);
      ASSERT_FALSE(pushed.has_value()) << piece;
      EXPECT_EQ(pushed.error().text(), c.error) << piece;
    }
  }
  FailingReader failing;
  StringSink sink;
  // An error of the source must come through unchanged, without the "raw DEFLATE" prefix that
  // would blame the data.
  EXPECT_EQ(Decode(kCodecDeflate, failing, sink, 10).error().text(), "disk read error");
}

// 16 MiB of output from a tiny object pass through in bounded pieces: the
// decoder never asks for or hands out more than a fixed buffer at a time.
TEST(DecodeTest, StreamsThroughFixedBuffers) {
  const std::string packed = RawDeflate(std::string(16 << 20, '\0'));
  // With no cap on the piece, each read returns all that was asked for, so largest_request shows
  // the decoder's own appetite.
  PieceReader src(packed, SIZE_MAX);
  CountingSink sink;
  EXPECT_EQ(Decode(kCodecDeflate, src, sink, UINT64_MAX).value(), uint64_t{16} << 20);
  EXPECT_EQ(sink.total, uint64_t{16} << 20);
  EXPECT_LE(src.largest_request, 64u * 1024);
  EXPECT_LE(sink.largest_write, 64u * 1024);

  CountingSink pushed;
  const std::unique_ptr<EndingSink> decoder = OpenDecodeSink(kCodecDeflate, pushed, UINT64_MAX);
  // One Write of the whole object has to empty the 64 KiB buffer at least 256 times to yield 16
  // MiB, which tests the loop that runs on while output is pending.
  ASSERT_TRUE(decoder->Write(packed));
  ASSERT_TRUE(decoder->Finish());
  EXPECT_EQ(pushed.total, uint64_t{16} << 20);
  EXPECT_LE(pushed.largest_write, 64u * 1024);
}

TEST(DecodeTest, PushedOutputFailuresAreTheSinks) {
  class FullSink : public ByteSink {
   public:
    Status Write(std::string_view) override { return Fail("disk full"); }
  } full;
  for (const uint8_t codec : {kCodecStored, kCodecDeflate}) {
    const std::string object = codec == kCodecDeflate ? RawDeflate(Text(1000)) : Text(1000);
    const std::unique_ptr<EndingSink> decoder = OpenDecodeSink(codec, full, UINT64_MAX);
    // A thousand bytes are enough for the inflater to produce output within this Write, so the
    // sink's failure shows at once and not at Finish.
    EXPECT_EQ(decoder->Write(object).error().text(), "disk full") << int{codec};
  }
}

}  // namespace
}  // namespace kvt
