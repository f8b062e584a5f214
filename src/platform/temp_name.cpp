#include "platform/temp_name.h"

#include <atomic>
#include <cstdint>
#include <random>

#include "platform/path.h"
#include "platform/process.h"

namespace kvt::platform {
namespace {

// A value no other process is likely to start from: the system's random
// source mixed with the process id, so that even a weak random source keeps
// two live processes apart.
uint64_t ProcessSeed() {
  std::random_device rd;
  const uint64_t r = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return r ^ (static_cast<uint64_t>(static_cast<uint32_t>(CurrentPid())) << 20);
}

// A bijective mix (splitmix64's finaliser), so that distinct inputs give
// distinct names and consecutive counters do not give similar ones.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::string TempPathBeside(std::string_view path) {
  static const uint64_t kSeed = ProcessSeed();
  static std::atomic<uint64_t> counter{0};
  const uint64_t v = Mix(kSeed + counter.fetch_add(1));
  std::string name(kTempNamePrefix);
  for (int shift = 60; shift >= 0; shift -= 4) name += "0123456789abcdef"[(v >> shift) & 0xf];
  name += kTempNameSuffix;
  return JoinPath({DirName(path), name});
}

}  // namespace kvt::platform
