#include "status/status_file_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kvt {
namespace {

using namespace std::chrono_literals;

// A write function that records every call and fails while held or for
// its first few calls; a gate can stop a call until it is opened, and a
// hook sees each call begin (on the calling thread).
class FakeDisk {
 public:
  struct Call {
    std::string data;
    std::chrono::milliseconds wait{};
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;
    bool ok = false;
  };

  StatusFileWriter::WriteFunc Func() {
    return
        [this](std::string_view, std::string_view data, std::chrono::milliseconds wait) -> Status {
          Call call{std::string(data), wait, std::this_thread::get_id(),
                    std::chrono::steady_clock::now()};
          int n = 0;
          {
            std::lock_guard lock(mu_);
            n = entered_++;
          }
          cv_.notify_all();
          if (on_enter) on_enter(n);
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !gated_; });
          call.ok = !held_ && n >= fail_first_;
          calls_.push_back(call);
          cv_.notify_all();
          if (!call.ok) return Fail("rename status.json: access denied");
          file_ = call.data;
          return {};
        };
  }

  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
  }
  void FailFirst(int n) {
    std::lock_guard lock(mu_);
    fail_first_ = n;
  }
  // Called with the number of calls begun before; set before the first.
  std::function<void(int)> on_enter;
  void Gate(bool gated) {
    {
      std::lock_guard lock(mu_);
      gated_ = gated;
    }
    cv_.notify_all();
  }
  // Waits until n calls have begun (true), or a long while has passed.
  bool AwaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return entered_ >= n; });
  }
  // Waits until n calls have ended.
  bool AwaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string file() {
    std::lock_guard lock(mu_);
    return file_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, gated_ = false;
  int fail_first_ = 0;
  int entered_ = 0;
  std::vector<Call> calls_;
  std::string file_;
};

StatusFileWriter::Options With(FakeDisk& disk, std::chrono::nanoseconds first_pause = 1h,
                               std::chrono::nanoseconds max_pause = 1h) {
  return {.path = "status.json",
          .write = disk.Func(),
          .first_pause = first_pause,
          .max_pause = max_pause};
}

// Records that come while a write is in progress are merged: the next write
// has the newest, and the ones between never reach the disk.
TEST(StatusFileWriterTest, WritesTheNewestRecordOffTheCallersThread) {
  FakeDisk disk;
  StatusFileWriter writer(With(disk));
  disk.Gate(true);
  writer.Offer("r1", 1);
  ASSERT_TRUE(disk.AwaitEntered(1));
  for (uint64_t gen = 2; gen <= 100; ++gen) writer.Offer("r" + std::to_string(gen), gen);
  disk.Gate(false);
  ASSERT_TRUE(disk.AwaitCalls(2));
  // The file holds the newest now: the last write has nothing to do.
  ASSERT_TRUE(writer.WriteLast("r100 again", 100).has_value());
  const auto calls = disk.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].data, "r1");
  EXPECT_EQ(calls[1].data, "r100");
  for (const auto& c : calls) {
    EXPECT_NE(c.thread, std::this_thread::get_id());
    EXPECT_EQ(c.wait, 0ms);
  }
  EXPECT_EQ(disk.file(), "r100");
}

// A failed write is not tried again until its pause is over, however many
// records come from however many threads; the run's last write is made by
// its caller, waits for a holder, and shows the final record.
TEST(StatusFileWriterTest, AFailedWriteWaitsOutItsPauseThenTheLastWriteWaitsForTheHolder) {
  FakeDisk disk;
  StatusFileWriter writer(With(disk));
  disk.Hold(true);
  std::atomic<uint64_t> gen{0};
  std::mutex offer_mu;  // a reporter offers under its lock, in order
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::lock_guard lock(offer_mu);
        const uint64_t g = ++gen;
        writer.Offer("r" + std::to_string(g), g);
      }
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_TRUE(disk.AwaitCalls(1));
  disk.Hold(false);
  ASSERT_TRUE(writer.WriteLast("final", 801).has_value());
  const auto calls = disk.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].ok);
  EXPECT_EQ(calls[0].wait, 0ms);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(calls[1].data, "final");
  EXPECT_EQ(calls[1].wait, StatusFileWriter::kLastWriteWait);
  EXPECT_EQ(calls[1].thread, std::this_thread::get_id());
  EXPECT_EQ(disk.file(), "final");
}

// The pause doubles with every failure in a row, up to the longest, and
// each try writes the newest record.
TEST(StatusFileWriterTest, PausesGrowAfterEachFailureInARow) {
  FakeDisk disk;
  disk.FailFirst(5);
  {
    StatusFileWriter writer(With(disk, 20ms, 80ms));
    // A newer record comes while the second try is under way.
    disk.on_enter = [&](int n) {
      if (n == 1) writer.Offer("r2", 2);
    };
    writer.Offer("r1", 1);
    ASSERT_TRUE(disk.AwaitCalls(6));
  }
  const auto calls = disk.calls();
  ASSERT_EQ(calls.size(), 6u);  // nothing left to write once it is in
  const std::chrono::milliseconds pauses[] = {20ms, 40ms, 80ms, 80ms, 80ms};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(calls[i].ok);
    EXPECT_GE(calls[i + 1].at - calls[i].at, pauses[i]);
  }
  EXPECT_EQ(calls[0].data, "r1");
  EXPECT_EQ(calls[1].data, "r1");
  EXPECT_EQ(calls[2].data, "r2");
  EXPECT_TRUE(calls[5].ok);
  EXPECT_EQ(disk.file(), "r2");
}

// The last write waits for a write in progress and leaves the file alone
// when that one brought it up to date; a last write that fails is the
// caller's to tell and is not tried again.
TEST(StatusFileWriterTest, LastWriteAfterAWriteInProgress) {
  FakeDisk disk;
  StatusFileWriter writer(With(disk));
  disk.Gate(true);
  writer.Offer("r1", 1);
  ASSERT_TRUE(disk.AwaitEntered(1));
  std::thread last([&] { EXPECT_TRUE(writer.WriteLast("r1 again", 1).has_value()); });
  disk.Gate(false);
  last.join();
  EXPECT_EQ(disk.calls().size(), 1u);

  disk.Hold(true);
  const Status failed = writer.WriteLast("r2", 2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "rename status.json: access denied");
  EXPECT_EQ(disk.calls().size(), 2u);
}

// Going away, the writer gives a record still waiting one more try, pause
// or not.
TEST(StatusFileWriterTest, OneMoreTryWhenItGoesAway) {
  FakeDisk disk;
  disk.Hold(true);
  {
    StatusFileWriter writer(With(disk));
    writer.Offer("r1", 1);
    ASSERT_TRUE(disk.AwaitCalls(1));
    writer.Offer("r2", 2);
    disk.Hold(false);
  }
  const auto calls = disk.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].data, "r2");
  EXPECT_EQ(calls[1].wait, 0ms);
  EXPECT_EQ(disk.file(), "r2");

  FakeDisk idle;
  { StatusFileWriter unused(With(idle)); }
  EXPECT_TRUE(idle.calls().empty());
}

}  // namespace
}  // namespace kvt
