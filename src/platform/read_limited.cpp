#include "platform/read_limited.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "base/format.h"

namespace kvt::platform {

Result<std::string> ReadAtMost(File& file, int64_t max_bytes) {
  // One byte past the limit is enough to tell a file that is too large.
  const int64_t limit = max_bytes < 0                                      ? 0
                        : max_bytes == std::numeric_limits<int64_t>::max() ? max_bytes
                                                                           : max_bytes + 1;
  std::string out;
  // The size is a hint only (the file may change while it is read), but it
  // spares the regrowing of a large buffer.
  if (const auto size = file.Size(); size && *size > 0) {
    out.reserve(static_cast<size_t>(std::min(*size, limit)));
  }
  std::array<char, 64 * 1024> buf;
  while (static_cast<int64_t>(out.size()) < limit) {
    const int64_t room = limit - static_cast<int64_t>(out.size());
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(buf.size())));
    TRY_ASSIGN(const size_t n, file.Read(std::span<char>(buf.data(), want)));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

Result<std::string> ReadFileAtMost(std::string_view path, int64_t max_bytes) {
  TRY_ASSIGN(File file, File::OpenReadRegular(path));
  TRY_ASSIGN(std::string out, ReadAtMost(file, max_bytes));
  if (static_cast<int64_t>(out.size()) > max_bytes) {
    return Fail(Errorf("%s is larger than %d bytes", path, max_bytes));
  }
  return out;
}

}  // namespace kvt::platform
