// Slots: a fixed number of units shared by holders that each take some of
// them; the others wait for enough to be given back. The installer keeps
// many downloads in flight but lets only a few of them check and write at a
// time (one unit each), so that the disk and the cores are not shared among
// dozens of threads; and it lets patches be applied side by side only as
// far as their buffers fit in one budget of bytes (a unit a byte), so that
// the memory of an update does not grow with its workers.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace kvt {

class Slots {
 public:
  // count below 1 means no limit: Take never waits.
  explicit Slots(int64_t count)
      : total_(count < 1 ? std::numeric_limits<int64_t>::max() : count), free_(total_) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Taken units, given back when destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : slots_(other.slots_), count_(other.count_) { other.slots_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        Release();
        slots_ = other.slots_;
        count_ = other.count_;
        other.slots_ = nullptr;
      }
      return *this;
    }
    ~Hold() { Release(); }
    void Release() {
      if (slots_ != nullptr) slots_->Give(count_);
      slots_ = nullptr;
    }
    // The units held: what was asked for, at most the whole count.
    int64_t count() const { return slots_ != nullptr ? count_ : 0; }

   private:
    friend class Slots;
    Hold(Slots* slots, int64_t count) : slots_(slots), count_(count) {}
    Slots* slots_ = nullptr;
    int64_t count_ = 0;
  };

  // Waits until n units are free and takes them. More than the whole count
  // takes the whole count, once every other holder has left, so that such a
  // holder still goes, alone. Takers are served in the order they came: a
  // large one is not passed over for ever by a stream of small ones.
  Hold Take(int64_t n = 1) {
    n = std::clamp<int64_t>(n, 0, total_);
    std::unique_lock lock(mu_);
    const uint64_t ticket = next_ticket_++;
    cv_.wait(lock, [&] { return serving_ == ticket && free_ >= n; });
    ++serving_;
    free_ -= n;
    lock.unlock();
    // The next in line may fit in what is left.
    cv_.notify_all();
    return Hold(this, n);
  }

  // Takers waiting for their units; lets tests follow the order of events
  // without sleeping.
  int64_t waiting() const {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(next_ticket_ - serving_);
  }

 private:
  void Give(int64_t n) {
    {
      std::lock_guard lock(mu_);
      free_ += n;
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  const int64_t total_;
  int64_t free_;
  uint64_t next_ticket_ = 0;  // the ticket of the next taker to come
  uint64_t serving_ = 0;      // the ticket of the taker whose turn it is
};

}  // namespace kvt
