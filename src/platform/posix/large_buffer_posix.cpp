/*
 * Keeps one block of anonymous memory mapped straight from the system, which Reserve replaces when
 * it is too small.
 */
#include "platform/large_buffer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace kvt::platform {

Status LargeBuffer::Reserve(size_t n) {
  if (n <= capacity_) return {};
  // The old content is not carried over, and after a failed mmap the buffer is empty.
  Release();
  if (n == 0) return {};
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Fail(Sprintf("cannot map %d bytes of memory: %s", n, std::strerror(errno)));
  data_ = static_cast<char*>(p);
  capacity_ = n;
  return {};
}

void LargeBuffer::Release() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace kvt::platform
