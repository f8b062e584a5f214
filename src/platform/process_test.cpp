/*
 * Checks process liveness, executable locking, interrupts and file locks against the running
 * system, with the test's own process as the subject. Real signals are raised and real locks
 * contended, so the order of steps within a test matters. The tests share no variables.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace kvt::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, ProcessAliveChecksImage) {
  const auto self = ExecutablePath();
  ASSERT_TRUE(self.has_value());
  const auto pid = static_cast<uint32_t>(CurrentPid());
  EXPECT_TRUE(ProcessAlive(pid, *self));
  std::string upper = *self;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_TRUE(ProcessAlive(pid, upper));  // letter case does not matter
  // One character longer, so the comparison with the image path fails on size alone.
  EXPECT_FALSE(ProcessAlive(pid, *self + "x"));
  EXPECT_FALSE(ProcessAlive(0, *self));
  EXPECT_FALSE(ProcessAlive(4194305, *self));  // above the kernel's pid limit
}

TEST(ProcessTest, RunningExecutableIsLocked) {
  const auto self = ExecutablePath();
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(FileLocked(*self));
  const test::TempDir dir("locked");
  const std::string plain = dir.Path("plain");
  ASSERT_TRUE(WriteFileDurably(plain, "x", 0644).has_value());
  EXPECT_FALSE(FileLocked(plain));
  EXPECT_FALSE(FileLocked(dir.Path("missing")));
  EXPECT_FALSE(FileLocked(dir.Path()));
}

TEST(InterruptTest, InterruptCancelsContextWhileScopeLives) {
  Context ctx;
  {
    // The scope must exist before the first raise, since SIGINT's default action would end the
    // test run.
    InterruptScope scope(ctx);
    ::raise(SIGINT);
    EXPECT_FALSE(ctx.Sleep(10s));
    ::raise(SIGINT);  // absorbed
  }
  EXPECT_TRUE(ctx.Cancelled());
}

TEST(FileLockTest, SecondHolderWaitsUntilCancelled) {
  const test::TempDir dir("lock");
  const std::string path = dir.Path("lock");
  auto first = FileLock::Acquire(path, Context(), {});
  ASSERT_TRUE(first.has_value());
  // flock locks belong to the open file, so a second open in this process
  // contends like another process would.
  Context ctx;
  int waits = 0;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto second = FileLock::Acquire(path, ctx, [&] { ++waits; });
  // Joined before the assertions: a failed ASSERT returns, and destroying a joinable thread ends
  // the program.
  canceller.join();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrorKind::kCancelled));
  EXPECT_EQ(waits, 1);
  // Gives up the first lock, so the third attempt succeeds without the callback and waits stays 1.
  first->reset();
  auto third = FileLock::Acquire(path, Context(), [&] { ++waits; });
  EXPECT_TRUE(third.has_value());
  EXPECT_EQ(waits, 1);
}

}  // namespace
}  // namespace kvt::platform
