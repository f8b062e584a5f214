/*
 * Hands a transfer's bytes to its reader in batches: the lock is held to take a batch, and later
 * reads copy from it without locking.
 */
#include "store/curl_body.h"

#include <algorithm>
#include <cstring>

namespace kvt {

Result<size_t> CurlBody::Read(std::span<char> buf) {
  if (taken_off_ == taken_.size()) {
    std::unique_lock lock(t_->mu);
    for (;;) {
      if (t_->Pending() > 0) {
        t_->TakeLocked(taken_);
        taken_off_ = 0;
        t_->unread.store(taken_.size(), std::memory_order_relaxed);
        // The transport thread takes this same lock to resume the transfer, so it is dropped
        // before the wake.
        if (t_->paused && !t_->resume_asked && multi_.AskResumeLocked(t_)) {
          lock.unlock();
          multi_.Wake();
        }
        break;
      }
      // Tested after Pending, so bytes that arrived before a failure are still delivered first.
      if (t_->done) {
        if (t_->result != CURLE_OK) return Fail(TransferFailureLocked(*t_));
        return size_t{0};
      }
      if (t_->ctx.Cancelled()) return Fail(Error::Cancelled());
      t_->AwaitLocked(lock);
    }
  }
  const size_t n = std::min(buf.size(), taken_.size() - taken_off_);
  std::memcpy(buf.data(), taken_.data() + taken_off_, n);
  taken_off_ += n;
  t_->unread.store(taken_.size() - taken_off_, std::memory_order_relaxed);
  return n;
}

}  // namespace kvt
