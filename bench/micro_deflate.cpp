// Compressing: raw DEFLATE at the levels the publisher could use, on
// text-like and random data, whole and in 4 KiB files, so the choice of
// level (and of the quick trial level) rests on figures from this machine.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>

namespace kvt {
namespace {

// Like bench/make_data.sh's compressible stream: numbered asset lines with
// 24 random base64 characters each; DEFLATE shrinks it to about a third.
std::string TextLike(size_t n) {
  static constexpr char kB64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(7);
  std::string s;
  char line[96];
  for (int i = 1; s.size() < n; ++i) {
    std::snprintf(line, sizeof line, "asset %08d texture mesh shader level ", i);
    s += line;
    for (int k = 0; k < 24; ++k) s += kB64[rng() % 64];
    s += '\n';
  }
  s.resize(n);
  return s;
}

std::string Random(size_t n) {
  std::mt19937_64 rng(11);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Deflates data in pieces of `piece` bytes (each its own stream, like one
// file each); returns the bytes out.
size_t Deflate(const std::string& data, size_t piece, int level, std::string& out) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  size_t total = 0;
  for (size_t at = 0; at < data.size(); at += piece) {
    deflateReset(&zs);
    const size_t n = std::min(piece, data.size() - at);
    out.resize(deflateBound(&zs, n));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    total += zs.total_out;
  }
  deflateEnd(&zs);
  return total;
}

// Arguments: level, 1 for text-like data (0 for random), piece size.
void BmDeflate(benchmark::State& state) {
  constexpr size_t kSize = 16 << 20;
  const std::string data = state.range(1) ? TextLike(kSize) : Random(kSize);
  std::string out;
  size_t total = 0;
  for (auto _ : state) total = Deflate(data, static_cast<size_t>(state.range(2)),
                                       static_cast<int>(state.range(0)), out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
  state.counters["ratio"] = static_cast<double>(total) / kSize;
}
BENCHMARK(BmDeflate)
    ->ArgNames({"level", "text", "piece"})
    ->ArgsProduct({{1, 6, 9}, {1, 0}, {4096, 16 << 20}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvt
