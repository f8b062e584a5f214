// Fuzzes the command-line flag parser and the duration parser with arbitrary
// argument lists: no crash, and every outcome is one of the three kinds with
// an error line only for errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments are separated by zero bytes, as in a real argument vector.
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  std::string dir, store;
  int64_t parallel = 4;
  bool json = false;
  std::chrono::nanoseconds wait{0};
  kvt::FlagSet flags;
  flags.String("dir", &dir, "install folder");
  flags.String("store", &store, "store");
  flags.Int("parallel", &parallel, "parallel downloads");
  flags.Bool("json", &json, "json");
  flags.Duration("wait", &wait, "wait");
  const auto parsed = flags.Parse(args);
  if ((parsed.outcome == kvt::FlagSet::Outcome::kError) == parsed.error.empty()) std::abort();
  if (parsed.rest.size() > args.size()) std::abort();
  for (const std::string& a : args) (void)kvt::ParseDuration(a);
  return 0;
}
