// Fuzzes Decode with arbitrary raw DEFLATE objects, bounded as the installer
// bounds it: no crash, no leak, never more output than the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/byte_stream.h"
#include "release/decode.h"
#include "release/engine.h"

namespace {

class CountingSink : public kvt::ByteSink {
 public:
  kvt::Status Write(std::string_view data) override {
    total += data.size();
    return {};
  }
  uint64_t total = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kLimit = 1 << 20;
  kvt::StringReader src(std::string_view(reinterpret_cast<const char*>(data), size));
  CountingSink sink;
  const auto n = kvt::Decode(kvt::kCodecDeflate, src, sink, kLimit);
  if (n && (*n > kLimit || *n != sink.total)) std::abort();
  return 0;
}
