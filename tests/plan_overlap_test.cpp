// What an update asks of the store while planning still hashes the
// installed files: the downloads of the files no local copy can stand in
// for, and the store's patch index. Planning is held at its first settled
// file until the store was asked, so a store asked only after planning
// would show as asked outside the phase "plan".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "in_process_store.h"
#include "install/current.h"
#include "install/installer.h"
#include "release/content_address.h"
#include "release/patch_index.h"
#include "status/reporter.h"
#include "store/dir_source.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// A folder store read as a network store is (downloads, no objects read in
// place) that tells which phase the run was in when it was first asked for
// each path, and counts the requests for the paths watched.
class PhaseRecordingSource final : public Source {
 public:
  PhaseRecordingSource(std::string root, const Reporter& report)
      : dir_(std::move(root)), report_(report) {}

  Result<Fetched> Fetch(const Context& ctx, std::string_view rel, int64_t max_bytes) override {
    Asked(rel);
    return dir_.Fetch(ctx, rel, max_bytes);
  }
  Result<Fetched> FetchOptional(const Context& ctx, std::string_view rel,
                                int64_t max_bytes) override {
    Asked(rel);
    return dir_.FetchOptional(ctx, rel, max_bytes);
  }
  Status Download(const Context& ctx, std::string_view rel, int64_t size, std::string_view dest,
                  const Progress& progress, DownloadTap* tap) override {
    Asked(rel);
    return dir_.Download(ctx, rel, size, dest, progress, tap);
  }

  // The phase at the first request for rel; empty when never asked.
  std::string PhaseOf(const std::string& rel) const {
    std::lock_guard lock(mu_);
    const auto it = phases_.find(rel);
    return it == phases_.end() ? std::string() : it->second;
  }
  std::vector<std::string> watched;  // set before the run
  std::atomic<int> watched_asked{0};

 private:
  void Asked(std::string_view rel) {
    const std::string phase = report_.Snapshot().phase;
    {
      std::lock_guard lock(mu_);
      if (!phases_.emplace(std::string(rel), phase).second) return;
    }
    if (std::find(watched.begin(), watched.end(), rel) != watched.end()) ++watched_asked;
  }

  DirSource dir_;
  const Reporter& report_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> phases_;
};

// An update from release 1 to 2, which changes a file and adds one: the
// added file's object and the patch index are asked for before planning
// has settled its first file, and the update goes on as before.
TEST(PlanOverlapTest, TheStoreIsAskedWhilePlanningHashesTheInstalledFiles) {
  test::TempDir dir("plan-overlap");
  const fs::path base = dir.Dir();
  const std::string store = (base / "store").string();
  ASSERT_TRUE(test::InitInProcessStore(store).has_value());
  const Files v1 = {{"bin/player.exe", "player"},
                    {"data/same.bin", std::string(5000, 's')},
                    {"data/changed.bin", std::string(5000, 'a')}};
  Files v2 = v1;
  v2["data/changed.bin"] = std::string(5000, 'b');
  // Random bytes, which the store keeps as they are: the object is the file.
  std::string random(7000, '\0');
  std::mt19937 gen(3);
  for (char& c : random) c = static_cast<char>(gen());
  v2["data/new.bin"] = random;
  int release = 0;
  const auto publish = [&](const Files& files) {
    const fs::path src = base / ("src" + std::to_string(++release));
    for (const auto& [rel, data] : files) ASSERT_TRUE(test::WriteAll(src / rel, data));
    publish::PublishOptions opt = test::InProcessPublishOptions(store);
    opt.components = {{"player-windows-amd64", src.string(), "bin/player.exe", {}}};
    const auto published = publish::Publish(opt);
    ASSERT_TRUE(published.has_value()) << published.error().text();
  };
  const fs::path work = base / "work";
  Reporter report(Reporter::Options{});
  auto source = std::make_shared<PhaseRecordingSource>(store, report);
  std::atomic<int> first_settled_saw{-1};
  const auto installer = [&](InstallHooks hooks) {
    InstallerSettings settings;
    settings.source = source;
    settings.anchor = test::ReadAll(base / "store/root/1.kvtm");
    settings.report = &report;
    return Installer(InstallLayout(work.string()), std::move(settings), std::move(hooks));
  };
  publish(v1);
  ASSERT_TRUE(installer({}).Update(Context()).has_value());
  publish(v2);
  if (HasFatalFailure()) return;

  // The store's file of the added file's object, and the index.
  const std::string added = ObjectPath(Sha256Sum(v2.at("data/new.bin")));
  const std::string index = PatchIndexPath(2);
  source->watched = {added, index};
  // Planning settles the files in place in file order, bin/player.exe first:
  // that one waits a while for the requests to be made.
  const auto hold_first = [&](int64_t n) -> Status {
    if (first_settled_saw >= 0) return {};
    for (int i = 0; i < 500 && source->watched_asked < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    first_settled_saw = source->watched_asked.load();
    (void)n;
    return {};
  };
  const auto updated = installer({.after_file = hold_first, .before_commit = {}, .is_running = {}})
                           .Update(Context());
  ASSERT_TRUE(updated.has_value()) << updated.error().text();
  EXPECT_EQ(first_settled_saw.load(), 2) << "asked only once planning had settled a file";
  EXPECT_EQ(source->PhaseOf(added), "plan");
  EXPECT_EQ(source->PhaseOf(index), "plan");
  EXPECT_EQ(updated->reused, 2);
  EXPECT_EQ(updated->downloaded, 2);
  const auto cur = ReadCurrent(InstallLayout(work.string()));
  ASSERT_TRUE(cur.has_value());
  EXPECT_EQ(cur->version, 2u);
  for (const auto& [rel, data] : v2) EXPECT_EQ(test::ReadAll(work / cur->dir / rel), data) << rel;
}

}  // namespace
}  // namespace kvt
