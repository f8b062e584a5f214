// How many downloads an install keeps in flight, and how many of them check
// and write at once: a store over a long line asks for more requests than
// there are disk workers, a number the user chose is kept to the letter, and
// a folder store gets no more than the workers. And in which order they
// start.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "in_process_store.h"
#include "install/current.h"
#include "install/installer.h"
#include "store/dir_source.h"
#include "testing/faulty_file_system.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;

// The most threads ever inside a stretch of code at once.
class Crowd {
 public:
  void Enter() {
    std::lock_guard lock(mu_);
    most_ = std::max(most_, ++now_);
    cv_.notify_all();
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --now_;
  }
  // Waits until `count` are inside at once, or (when fewer ever come) until
  // the deadline; after one such gathering, never again.
  void Gather(int count) {
    std::unique_lock lock(mu_);
    if (gathered_) return;
    cv_.wait_for(lock, std::chrono::seconds(3), [&] { return gathered_ || now_ >= count; });
    gathered_ = true;
    cv_.notify_all();
  }
  int most() const {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int now_ = 0;
  int most_ = 0;
  bool gathered_ = false;
};

// A folder store that behaves as a network store would: no object can be
// read in place, each download waits until `gather` of them are in flight
// (the first time), and it asks for `at_once` downloads at a time.
class LongLineSource final : public Source {
 public:
  LongLineSource(std::string root, int64_t at_once, int gather)
      : dir_(std::move(root)), at_once_(at_once), gather_(gather) {}

  Result<Fetched> Fetch(const Context& ctx, std::string_view rel_path, int64_t max_bytes) override {
    return dir_.Fetch(ctx, rel_path, max_bytes);
  }
  Status Download(const Context& ctx, std::string_view rel_path, int64_t size,
                  std::string_view dest_path, const Progress& progress,
                  DownloadTap* tap = nullptr) override {
    {
      std::lock_guard lock(mu_);
      sizes_.push_back(size);
    }
    downloads.Enter();
    downloads.Gather(gather_);
    Status st = dir_.Download(ctx, rel_path, size, dest_path, progress, tap);
    downloads.Leave();
    return st;
  }
  int64_t DownloadsAtOnce() const override { return at_once_; }
  // The sizes of the downloads in the order they started.
  std::vector<int64_t> sizes() const {
    std::lock_guard lock(mu_);
    return sizes_;
  }

  Crowd downloads;

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> sizes_;
  DirSource dir_;
  const int64_t at_once_;
  const int gather_;
};

class InFlightTest : public ::testing::Test {
 protected:
  static constexpr int kFiles = 40;

  void SetUp() override {
    const std::string store = (base_ / "store").string();
    ASSERT_TRUE(test::InitInProcessStore(store).has_value());
    for (int i = 0; i < kFiles; ++i) {
      // Distinct contents, so that each file is an object of its own.
      files_["data/" + std::to_string(i) + ".bin"] =
          std::string(1000 + i, static_cast<char>('a' + i % 26));
    }
    files_["bin/player.exe"] = "player";
    for (const auto& [rel, data] : files_) ASSERT_TRUE(test::WriteAll(base_ / "src" / rel, data));
    publish::PublishOptions opt = test::InProcessPublishOptions(store);
    opt.components = {{"player-windows-amd64", (base_ / "src").string(), "bin/player.exe", {}}};
    const auto published = publish::Publish(opt);
    ASSERT_TRUE(published.has_value()) << published.error().text();
  }

  test::TempDir dir_{"in-flight"};
  const fs::path base_ = dir_.Dir();
  std::map<std::string, std::string> files_;
};

TEST_F(InFlightTest, DownloadsInFlightAndDiskWorkersFollowTheStoreAndTheUser) {
  struct Case {
    const char* name;
    bool from_store;        // the user chose no number
    int64_t store_at_once;  // what the store asks for
    int downloads;          // the downloads in flight at once
  } cases[] = {
      {"a store over a long line gets its requests", true, 16, 16},
      {"a number the user chose is kept", false, 16, 2},
      {"a store asking for fewer than the workers gets the workers", true, 0, 2},
  };
  constexpr int64_t kWorkers = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = base_ / ("work-" + std::to_string(&c - cases));
    auto source =
        std::make_shared<LongLineSource>((base_ / "store").string(), c.store_at_once, c.downloads);
    test::FaultyFileSystem disk;
    Crowd checks;
    // Every object is taken in as it arrives: no download is read back.
    std::atomic<int> read_back{0};
    const std::string downloads_dir = InstallLayout(work.string()).DownloadsDir();
    disk.before_read = [&](std::string_view path) {
      if (path.starts_with(downloads_dir)) ++read_back;
    };
    disk.before_change = [&](std::string_view what) {
      // A checked download takes its name in the staging folder by a rename,
      // the last of the work that follows its transfer.
      if (!what.starts_with("RenameReplace ") || what.find(".partial/") == std::string_view::npos)
        return;
      checks.Enter();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      checks.Leave();
    };
    InstallerSettings settings;
    settings.source = source;
    settings.anchor = test::ReadAll(base_ / "store/root/1.kvtm");
    settings.fs = &disk;
    settings.parallel = kWorkers;
    settings.in_flight_from_store = c.from_store;
    const Installer installer(InstallLayout(work.string()), std::move(settings));

    const auto r = installer.Update(Context());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(source->downloads.most(), c.downloads);
    EXPECT_GE(checks.most(), 1);
    EXPECT_LE(checks.most(), kWorkers);
    EXPECT_EQ(read_back, 0);
    const auto cur = ReadCurrent(installer.layout());
    ASSERT_TRUE(cur.has_value());
    for (const auto& [rel, data] : files_)
      EXPECT_EQ(test::ReadAll(work / cur->dir / rel), data) << rel;
  }
}

// Across a line with several downloads in flight, the largest download
// starts first and the rest come mixed; one at a time, or from a folder,
// they come in file order.
TEST(DownloadOrderTest, MixedAcrossALineInFileOrderOtherwise) {
  test::TempDir dir("download-order");
  const fs::path base = dir.Dir();
  const std::string store = (base / "store").string();
  ASSERT_TRUE(test::InitInProcessStore(store).has_value());
  // Random bytes are stored as they are, so each object's size is its
  // file's, all of them different.
  std::mt19937 random(7);
  for (int i = 0; i < 20; ++i) {
    std::string data(static_cast<size_t>(1000 * (i + 1)), '\0');
    for (char& c : data) c = static_cast<char>(random());
    ASSERT_TRUE(test::WriteAll(base / "src" / Sprintf("a/%02d.bin", i), data));
  }
  ASSERT_TRUE(test::WriteAll(base / "src/bin/player.exe", "\x01\x7f\x02"));
  publish::PublishOptions opt = test::InProcessPublishOptions(store);
  opt.components = {{"player-windows-amd64", (base / "src").string(), "bin/player.exe", {}}};
  const auto published = publish::Publish(opt);
  ASSERT_TRUE(published.has_value()) << published.error().text();

  struct Case {
    const char* name;
    int64_t store_at_once;
    int64_t parallel;
    bool from_store;
    int gather;
  } cases[] = {
      {"across a line, 8 in flight", 8, 2, true, 8},
      {"across a line, one at a time", 8, 1, false, 1},
      {"from a folder, 8 at once", 0, 8, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<LongLineSource>(store, c.store_at_once, c.gather);
    InstallerSettings settings;
    settings.source = source;
    settings.anchor = test::ReadAll(base / "store/root/1.kvtm");
    settings.parallel = c.parallel;
    settings.in_flight_from_store = c.from_store;
    const Installer installer(InstallLayout((base / c.name).string()), std::move(settings));
    const auto r = installer.Update(Context());
    ASSERT_TRUE(r.has_value()) << r.error().text();

    const auto verified = installer.Verify(Context());
    ASSERT_TRUE(verified.has_value()) << verified.error().text();
    std::vector<int64_t> file_order;
    for (const EngineFile& f : verified->component.files) {
      file_order.push_back(static_cast<int64_t>(f.object_size));
    }
    // The first downloads, up to those gathered in flight together, as a
    // set: which of them entered first is up to the threads.
    std::vector<int64_t> started = source->sizes();
    ASSERT_EQ(started.size(), file_order.size());
    std::vector<int64_t> first(started.begin(), started.begin() + c.gather);
    std::sort(first.begin(), first.end());
    if (c.store_at_once > 0 && c.parallel > 1) {
      EXPECT_EQ(first.back(), 20000) << "the largest download starts first";
      EXPECT_EQ(first.front(), 3) << "and small ones beside it";
    } else if (c.gather == 1) {
      EXPECT_EQ(started, file_order);
    } else {
      std::vector<int64_t> want(file_order.begin(), file_order.begin() + c.gather);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(first, want);
    }
  }
}

}  // namespace
}  // namespace kvt
