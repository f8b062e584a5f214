#include "platform/write_atomic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "testing/faulty_file_system.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;

// The names in dir, so a test can tell that nothing stayed behind.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(WriteAtomicTest, CreatesFolderAndReplacesFile) {
  const test::TempDir dir("write-atomic");
  const std::string path = dir.Path("deep/state/current.json");
  ASSERT_TRUE(platform::WriteAtomic(path, "one").has_value());
  ASSERT_TRUE(platform::WriteAtomic(path, "two").has_value());
  EXPECT_EQ(platform::ReadFile(path).value(), "two");
  EXPECT_EQ(Names(dir.Dir() / "deep/state"), std::vector<std::string>{"current.json"});
}

TEST(WriteAtomicTest, EachFailingStepKeepsTheOldContentAndLeavesNoTemporaryFile) {
  const test::TempDir dir("write-atomic");
  const std::string path = dir.Path("f");
  ASSERT_TRUE(platform::WriteAtomic(path, "old").has_value());
  test::FaultyFileSystem counting;
  ASSERT_TRUE(platform::WriteAtomic(counting, path, "old").has_value());
  for (int64_t step = 0; step < counting.changes(); ++step) {
    test::FaultyFileSystem faulty(step);
    const Status st = platform::WriteAtomic(faulty, path, "new");
    if (st) continue;  // the folder flush may fail unseen: the write is in place
    SCOPED_TRACE(faulty.Log().back());
    EXPECT_EQ(platform::ReadFile(path).value(), "old");
    EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{"f"});
  }
}

// Writers of one file in several processes (launches updating the status
// file) each use a temporary file of their own: a reader never sees an empty
// or mixed file, and no write fails for want of another's temporary file.
// Threads stand in for the processes; they shared one name as much.
TEST(WriteAtomicTest, ConcurrentWritersNeverExposeAPartialFile) {
  const test::TempDir dir("write-atomic");
  const std::string path = dir.Path("status.json");
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  ASSERT_TRUE(platform::WriteAtomic(path, a).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> failed_writes{0}, bad_reads{0};
  std::vector<std::thread> writers;
  for (const std::string* content : {&a, &b, &a, &b}) {
    writers.emplace_back([&, content] {
      for (int i = 0; i < 150; ++i) {
        if (!platform::WriteAtomic(path, *content)) ++failed_writes;
      }
    });
  }
  // A reader that polls the file as a front end does, reading it whole as
  // the status command does, over and over; a partial file would be there
  // for as long as a write takes, many polls. It pauses between polls:
  // Windows (and wine, even for a reader that shares delete) refuses to
  // replace a file while anyone has it open, so a reader that never lets go
  // for long would hold up every rename past its wait, which no poller does.
  std::thread reader([&] {
    while (!stop) {
      const auto text = platform::ReadFile(path);
      if (!text || (*text != a && *text != b)) ++bad_reads;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (std::thread& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(Names(dir.Dir()), std::vector<std::string>{"status.json"});
}

}  // namespace
}  // namespace kvt
