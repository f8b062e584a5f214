/*
 * Keeps the buffer in pages taken straight from VirtualAlloc; growing frees the old block before
 * allocating, so contents are lost and a failed Reserve leaves the buffer empty.
 */
#include "platform/large_buffer.h"

#include <windows.h>

#include "base/format.h"

namespace kvt::platform {

Status LargeBuffer::Reserve(size_t n) {
  if (n <= capacity_) return {};
  Release();
  if (n == 0) return {};
  void* p = ::VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) return Fail(Sprintf("cannot allocate %d bytes of memory: error %d", n, ::GetLastError()));
  data_ = static_cast<char*>(p);
  capacity_ = n;
  return {};
}

void LargeBuffer::Release() {
  // MEM_RELEASE demands size 0.
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
  data_ = nullptr;
  capacity_ = 0;
}

}  // namespace kvt::platform
