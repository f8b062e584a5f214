// Reading the engine metadata of a large release: every update, verify and
// repair parses it (twice for an update that checks for a new bootstrapper),
// so for a release of tens of thousands of small files it is most of the
// cost of an up-to-date check.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "release/engine.h"
#include "release/installable_paths.h"

namespace kvt {
namespace {

// Paths shaped like a game's content: a few levels of folders, a thousand
// files each, names a little longer than the small-string buffer.
std::vector<std::string> ContentPaths(int n) {
  std::vector<std::string> paths;
  paths.reserve(static_cast<size_t>(n));
  char buf[96];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "content/pack%02d/set%02d/asset_%06d.dat", i / 10000,
                  (i / 1000) % 10, i);
    paths.emplace_back(buf);
  }
  return paths;
}

std::string EngineBody(int n) {
  Engine e;
  e.version = 1;
  e.expires = 4'000'000'000;
  e.build_id = "bench";
  Component c;
  c.name = "player-windows-amd64";
  for (std::string& p : ContentPaths(n)) {
    EngineFile f;
    f.path = std::move(p);
    f.size = 1024;
    f.object_size = 600;
    f.codec = kCodecDeflate;
    c.files.push_back(std::move(f));
  }
  c.entry = c.files.front().path;
  e.components.push_back(std::move(c));
  return e.Bytes().value();
}

void BmParseEngine(benchmark::State& state) {
  const std::string body = EngineBody(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto e = ParseEngine(body);
    if (!e) state.SkipWithError(e.error().text().c_str());
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BmParseEngine)->Arg(1000)->Arg(80000)->Unit(benchmark::kMillisecond);

void BmUninstallablePaths(benchmark::State& state) {
  const std::vector<std::string> paths = ContentPaths(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(UninstallablePaths(paths));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BmUninstallablePaths)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kvt
