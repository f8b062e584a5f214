// Decoding: raw DEFLATE objects through the decoder into a sink that only
// counts, so the figure is the decompressor's and the stream plumbing's.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

#include "base/byte_stream.h"
#include "release/decode.h"
#include "release/engine.h"

namespace kvt {
namespace {

// Each benchmark builds its text once, outside the timed loop, then decodes it again and again:
// one from a compressed object, the other from the text itself as the stored object. Every pass
// gets a fresh reader and sink, and is reported as failed unless the decoded length equals the
// text's. At 16 MiB both decode the same text, so their speeds compare directly.
class CountingSink : public ByteSink {
 public:
  Status Write(std::string_view data) override {
    count_ += data.size();
    return {};
  }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// Text-like data that compresses about as well as game assets and scripts.
std::string Compressible(size_t n) {
  static constexpr const char* kWords[] = {"engine ", "player ", "texture ", "mesh ", "0.25 ",
                                           "shader ", "level_", "\n", "{ ", "} ", "sound "};
  // The fixed seed gives the same text on every run, so figures stay comparable.
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) s += kWords[rng() % std::size(kWords)];
  // The last word may overshoot n; this cuts it to the exact length.
  s.resize(n);
  return s;
}

std::string RawDeflate(const std::string& in) {
  z_stream zs{};
  // Negative window bits select raw DEFLATE with a 32 KiB window and no zlib header or checksum.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // With room for the worst case, a single Z_FINISH call completes the stream.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void BmDecodeDeflate(benchmark::State& state) {
  const std::string plain = Compressible(static_cast<size_t>(state.range(0)));
  const std::string object = RawDeflate(plain);
  for (auto _ : state) {
    StringReader reader(object);
    CountingSink sink;
    // The limit is one byte above the expected length, so a correct decode never reaches it.
    auto n = Decode(kCodecDeflate, reader, sink, plain.size() + 1);
    if (!n || *n != plain.size()) state.SkipWithError("decode failed");
  }
  // Counts decompressed bytes, not the smaller input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["ratio"] = static_cast<double>(object.size()) / static_cast<double>(plain.size());
}
BENCHMARK(BmDecodeDeflate)->Arg(256 << 10)->Arg(16 << 20);

void BmDecodeStored(benchmark::State& state) {
  const std::string plain = Compressible(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    StringReader reader(plain);
    CountingSink sink;
    auto n = Decode(kCodecStored, reader, sink, plain.size() + 1);
    if (!n || *n != plain.size()) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BmDecodeStored)->Arg(16 << 20);

}  // namespace
}  // namespace kvt
