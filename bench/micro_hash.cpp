// Hashing: SHA-256 over memory (the ceiling), and HashFile over a file in the
// page cache (what planning, verify and every download check pay per byte).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "crypto/sha256.h"
#include "install/file_hash.h"

namespace kvt {
namespace {

std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

void BmSha256Memory(benchmark::State& state) {
  const std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Sha256 sha;
    sha.Update(data);
    benchmark::DoNotOptimize(sha.Final());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BmSha256Memory)->Arg(4 << 10)->Arg(256 << 10)->Arg(16 << 20);

// A temporary file of the given size that lives as long as the benchmark.
class TempFile {
 public:
  explicit TempFile(size_t size) {
    char name[] = "/tmp/kvt-micro-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    const std::string data = RandomBytes(size);
    std::FILE* f = fdopen(fd, "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BmHashFile(benchmark::State& state) {
  const TempFile file(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto h = HashFile(file.path());
    if (!h) state.SkipWithError("HashFile failed");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BmHashFile)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);

}  // namespace
}  // namespace kvt
