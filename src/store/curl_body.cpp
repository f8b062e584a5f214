/*
 * Hands arrived body bytes to the caller under the transfer's lock, and asks the transport thread
 * to resume a paused transfer once enough are taken.
 */
#include "store/curl_body.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kvt {

Result<size_t> CurlBody::Read(std::span<char> buf) {
  std::unique_lock lock(t_->mu);
  for (;;) {
    if (t_->Pending() > 0) {
      const size_t n = std::min(buf.size(), t_->Pending());
      std::memcpy(buf.data(), t_->chunk.data() + t_->chunk_off, n);
      t_->chunk_off += n;
      if (t_->Pending() <= kBodyBuffer / 2 && t_->paused && !t_->resume_asked &&
          multi_.AskResumeLocked(t_)) {
        lock.unlock();
        multi_.Wake();
      }
      return n;
    }
    // Reached only with an empty buffer, so bytes that arrived before a failure are delivered
    // first.
    if (t_->done) {
      if (t_->result != CURLE_OK) return Fail(TransferFailureLocked(*t_));
      return size_t{0};
    }
    if (t_->ctx.Cancelled()) return Fail(Error::Cancelled());
    t_->cv.wait_for(lock, std::chrono::milliseconds(kPollMillis));
  }
}

}  // namespace kvt
