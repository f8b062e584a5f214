#include "platform/read_limited.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/format.h"
#include "platform/file.h"

namespace kvt::platform {

Result<std::string> ReadFileAtMost(std::string_view path, int64_t max_bytes) {
  TRY_ASSIGN(File file, File::OpenRead(path));
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    // One byte past the limit is enough to tell a file that is too large.
    const int64_t room = max_bytes + 1 - static_cast<int64_t>(out.size());
    if (room <= 0) return Fail(Errorf("%s is larger than %d bytes", path, max_bytes));
    const size_t want = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(buf.size())));
    TRY_ASSIGN(const size_t n, file.Read(std::span<char>(buf.data(), want)));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

}  // namespace kvt::platform
