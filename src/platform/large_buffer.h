// LargeBuffer: working memory of many megabytes taken straight from the
// system and handed back to it when the buffer is freed. The heap keeps
// freed blocks of up to 32 MiB for reuse (memory.h), one pool per thread
// that allocates, so buffers of this size passed from worker to worker
// would each leave their size behind in every worker's pool; mapped
// directly, what a buffer costs ends with it.
//
// Belongs to one thread at a time; may be moved between threads.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include "base/error.h"

namespace kvt::platform {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  LargeBuffer(LargeBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  LargeBuffer& operator=(LargeBuffer&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  ~LargeBuffer() { Release(); }

  // Makes the buffer hold at least n bytes. What it held is not kept when
  // it has to grow. Fails when the system has no memory to give.
  Status Reserve(size_t n);

  // The first n bytes, n at most the reserved size.
  std::span<char> First(size_t n) { return {data_, n}; }
  size_t capacity() const { return capacity_; }

 private:
  void Release();

  char* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace kvt::platform
