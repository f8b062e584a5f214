// Slots: at most a fixed number of holders at once; the others wait for one
// to leave. The installer keeps many downloads in flight but lets only a few
// of them check and write at a time, so that the disk and the cores are not
// shared among dozens of threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace kvt {

class Slots {
 public:
  // count below 1 means no limit: Take never waits.
  explicit Slots(int64_t count)
      : free_(count < 1 ? std::numeric_limits<int64_t>::max() : count) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // A taken slot, given back when destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        Release();
        slots_ = other.slots_;
        other.slots_ = nullptr;
      }
      return *this;
    }
    ~Hold() { Release(); }
    void Release() {
      if (slots_ != nullptr) slots_->Give();
      slots_ = nullptr;
    }

   private:
    friend class Slots;
    explicit Hold(Slots* slots) : slots_(slots) {}
    Slots* slots_ = nullptr;
  };

  // Waits for a free slot and takes it.
  Hold Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
    return Hold(this);
  }

 private:
  void Give() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;
};

}  // namespace kvt
