// Every change that installing, updating, rebuilding, repairing, rolling back
// and self-updating makes to an install folder, made to fail in turn. After
// each failure the install must be as it was or finished, and the next run
// must finish it. The crash test kills the real binary at random moments;
// this walks every step, in order, through the file-system seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "in_process_store.h"
#include "install/current.h"
#include "install/installer.h"
#include "publish/publisher.h"
#include "selfupdate/apply.h"
#include "selfupdate/layout.h"
#include "selfupdate/stage.h"
#include "store/dir_source.h"
#include "testing/faulty_file_system.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using test::FaultyFileSystem;
using Files = std::map<std::string, std::string>;

// Release 1, and release 2 with one file the same, one changed, one added
// and one gone, plus a bootstrapper.
const Files kV1 = {{"bin/player.exe", "player one"},
                   {"data/same.txt", "the same in both"},
                   {"data/big.bin", std::string(200000, 'b')},
                   {"data/gone.txt", "only in one"}};
const Files kV2 = {{"bin/player.exe", "player two"},
                   {"data/same.txt", "the same in both"},
                   {"data/big.bin", std::string(200000, 'c')},
                   {"data/new.txt", "only in two"}};
const std::string kOldBootstrapper = "bootstrapper one";
const std::string kNewBootstrapper = "bootstrapper two";

// Every file below dir, by its path relative to dir, with its content.
Files Listing(const fs::path& dir) {
  Files out;
  for (const std::string& rel : test::ListFiles(dir)) out[rel] = test::ReadAll(dir / rel);
  return out;
}

class StepFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { PublishStores(); }

  // store1 holds release 1, store2 release 2 after it (with the
  // bootstrapper), both under one root.
  void PublishStores() {
    const fs::path store = base_ / "store";
    ASSERT_TRUE(test::InitInProcessStore(store.string()).has_value());
    const auto publish = [&](const Files& files, bool with_bootstrapper) {
      const std::string n = std::to_string(releases_++);
      for (const auto& [rel, data] : files) ASSERT_TRUE(test::WriteAll(base_ / ("src" + n) / rel, data));
      publish::PublishOptions opt = test::InProcessPublishOptions(store.string());
      opt.components = {{"player-windows-amd64", (base_ / ("src" + n)).string(), "bin/player.exe", {}}};
      if (with_bootstrapper) {
        ASSERT_TRUE(test::WriteAll(base_ / "boot" / "bootstrap.exe", kNewBootstrapper));
        opt.components.push_back(
            {std::string(kBootstrapComponent), (base_ / "boot").string(), "bootstrap.exe", {}});
      }
      const auto published = publish::Publish(opt);
      ASSERT_TRUE(published.has_value()) << published.error().text();
    };
    publish(kV1, false);
    fs::copy(store, base_ / "store1", fs::copy_options::recursive);
    publish(kV2, true);
    fs::rename(store, base_ / "store2");
  }

  fs::path Work() const { return base_ / "work"; }
  fs::path Template() const { return base_ / "template"; }
  fs::path Exe() const { return Work() / "bootstrap.exe"; }
  InstallLayout Layout() const { return InstallLayout(Work().string()); }

  Installer InstallerFor(int store, platform::FileSystem& fs) const {
    const fs::path dir = base_ / ("store" + std::to_string(store));
    InstallerSettings settings;
    settings.source = std::make_shared<DirSource>(dir.string());
    settings.anchor = test::ReadAll(dir / "root/1.kvtm");
    settings.fs = &fs;
    return Installer(Layout(), std::move(settings));
  }
  Status Update(int store, platform::FileSystem& fs = platform::LocalFileSystem()) const {
    const auto r = InstallerFor(store, fs).Update(Context());
    if (!r) return Fail(r.error());
    return {};
  }
  Status Stage(platform::FileSystem& fs = platform::LocalFileSystem()) const {
    const Installer inst = InstallerFor(2, fs);
    TRY_ASSIGN(const Refreshed refreshed, inst.Refresh(Context()));
    TRY_ASSIGN(const bool staged, StageSelfUpdate(inst.fetcher(), Context(), Exe().string(), refreshed.trusted.engine));
    (void)staged;
    return {};
  }
  Status Apply(platform::FileSystem& fs = platform::LocalFileSystem(),
               platform::ExecutableSwap swap = platform::kExecutableSwap) const {
    TRY_ASSIGN(const bool applied, ApplyStagedSelfUpdate(fs, Layout(), Exe().string(), swap));
    (void)applied;
    return {};
  }

  uint32_t InstalledVersion() const {
    const auto cur = ReadCurrent(Layout());
    return cur ? cur->version : 0;
  }
  // Files of game/<version>.
  Files VersionFiles(uint32_t version) const { return Listing(Work() / "game" / std::to_string(version)); }

  test::TempDir dir_{"steps"};
  const fs::path base_ = dir_.Dir();
  int releases_ = 0;
};

// An operation on the work folder, what must hold after it failed (or
// succeeded, when the failed change was one it may ignore), and what must
// hold once the next run has finished the job.
struct Scenario {
  const char* name;
  std::function<void()> prepare;  // makes the install in the work folder
  std::function<Status(platform::FileSystem&)> run;
  std::function<void(bool succeeded)> as_before_or_finished;
  std::function<void()> next_run_finishes;
};

TEST_F(StepFailureTest, EveryChangeFailingInTurnLeavesTheInstallWholeAndTheNextRunFinishes) {
  const Files damaged_v2 = [] {
    Files f = kV2;
    f["data/big.bin"] = std::string(200000, 'x');
    return f;
  }();
  const Scenario scenarios[] = {
      {"first install", [] {}, [&](platform::FileSystem& fs) { return Update(1, fs); },
       [&](bool) {
         if (InstalledVersion() != 0) {
           EXPECT_EQ(VersionFiles(1), kV1);
         }
       },
       [&] {
         ASSERT_TRUE(Update(1).has_value());
         EXPECT_EQ(InstalledVersion(), 1u);
         EXPECT_EQ(VersionFiles(1), kV1);
       }},
      {"update to a new version", [&] { ASSERT_TRUE(Update(1).has_value()); },
       [&](platform::FileSystem& fs) { return Update(2, fs); },
       [&](bool) {
         if (InstalledVersion() == 1) {
           EXPECT_EQ(VersionFiles(1), kV1);
         } else {
           EXPECT_EQ(InstalledVersion(), 2u);
           EXPECT_EQ(VersionFiles(2), kV2);
           EXPECT_EQ(VersionFiles(1), kV1);  // kept as the previous version
         }
       },
       [&] {
         ASSERT_TRUE(Update(2).has_value());
         EXPECT_EQ(InstalledVersion(), 2u);
         EXPECT_EQ(VersionFiles(2), kV2);
         EXPECT_EQ(ReadCurrent(Layout())->previous->version, 1u);
       }},
      {"rebuild of the installed version",
       [&] {
         ASSERT_TRUE(Update(2).has_value());
         fs::remove(Work() / "game/2/data/same.txt");
       },
       [&](platform::FileSystem& fs) { return Update(2, fs); },
       [&](bool) {
         EXPECT_EQ(InstalledVersion(), 2u);
         Files missing = kV2;
         missing.erase("data/same.txt");
         const Files now = VersionFiles(2);
         EXPECT_TRUE(now == kV2 || now == missing) << now.size() << " files";
       },
       [&] {
         ASSERT_TRUE(Update(2).has_value());
         EXPECT_EQ(VersionFiles(2), kV2);
       }},
      {"repair",
       [&] {
         ASSERT_TRUE(Update(2).has_value());
         fs::remove(Work() / "game/2/data/big.bin");
         ASSERT_TRUE(test::WriteAll(Work() / "game/2/data/big.bin", damaged_v2.at("data/big.bin")));
       },
       [&](platform::FileSystem& fs) -> Status {
         const auto r = InstallerFor(2, fs).Repair(Context());
         if (!r) return Fail(r.error());
         return {};
       },
       [&](bool) {
         EXPECT_EQ(InstalledVersion(), 2u);
         // Each signed file is as it was or repaired, and nothing else is
         // there: a failed step removes its temporary file.
         const Files now = VersionFiles(2);
         for (const auto& [rel, data] : kV2) {
           ASSERT_TRUE(now.contains(rel)) << rel << " is gone";
           EXPECT_TRUE(now.at(rel) == data || now.at(rel) == damaged_v2.at(rel)) << rel;
         }
         for (const auto& [rel, data] : now) EXPECT_TRUE(kV2.contains(rel)) << rel;
       },
       [&] {
         const auto r = InstallerFor(2, platform::LocalFileSystem()).Repair(Context());
         ASSERT_TRUE(r.has_value()) << r.error().text();
         EXPECT_EQ(VersionFiles(2), kV2);
       }},
      {"rollback",
       [&] {
         ASSERT_TRUE(Update(1).has_value());
         ASSERT_TRUE(Update(2).has_value());
       },
       [&](platform::FileSystem& fs) -> Status {
         TRY_ASSIGN(const Current rolled, InstallerFor(2, fs).Rollback());
         (void)rolled;
         return {};
       },
       [&](bool succeeded) { EXPECT_EQ(InstalledVersion(), succeeded ? 1u : 2u); },
       [&] {
         if (InstalledVersion() == 2) {
           ASSERT_TRUE(InstallerFor(2, platform::LocalFileSystem()).Rollback().has_value());
         }
         EXPECT_EQ(InstalledVersion(), 1u);
         EXPECT_EQ(VersionFiles(1), kV1);
         EXPECT_EQ(ReadCurrent(Layout())->previous->version, 2u);
       }},
      {"staging a new bootstrapper",
       [&] {
         ASSERT_TRUE(Update(2).has_value());
         ASSERT_TRUE(test::WriteAll(Exe(), kOldBootstrapper));
       },
       [&](platform::FileSystem& fs) { return Stage(fs); },
       [&](bool) {
         // Whatever a failed staging left, the next start runs either
         // bootstrapper, never a damaged one.
         (void)Apply();
         const std::string exe = test::ReadAll(Exe());
         EXPECT_TRUE(exe == kOldBootstrapper || exe == kNewBootstrapper) << exe;
       },
       [&] {
         ASSERT_TRUE(Stage().has_value());
         ASSERT_TRUE(Apply().has_value());
         EXPECT_EQ(test::ReadAll(Exe()), kNewBootstrapper);
       }},
      {"applying a staged bootstrapper",
       [&] {
         ASSERT_TRUE(Update(2).has_value());
         ASSERT_TRUE(test::WriteAll(Exe(), kOldBootstrapper));
         ASSERT_TRUE(Stage().has_value());
       },
       [&](platform::FileSystem& fs) { return Apply(fs); },
       [&](bool) {
         ASSERT_TRUE(fs::exists(Exe())) << "no bootstrapper left";
         const std::string exe = test::ReadAll(Exe());
         EXPECT_TRUE(exe == kOldBootstrapper || exe == kNewBootstrapper) << exe;
       },
       [&] {
         ASSERT_TRUE(Apply().has_value());
         EXPECT_EQ(test::ReadAll(Exe()), kNewBootstrapper);
       }},
  };

  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    fs::remove_all(Work());
    fs::create_directories(Work());
    s.prepare();
    if (HasFatalFailure()) return;
    fs::remove_all(Template());
    fs::copy(Work(), Template(), fs::copy_options::recursive);
    const auto reset = [&] {
      fs::remove_all(Work());
      fs::copy(Template(), Work(), fs::copy_options::recursive);
    };

    FaultyFileSystem counting;
    const Status clean = s.run(counting);
    ASSERT_TRUE(clean.has_value()) << clean.error().text();
    const std::vector<std::string> steps = counting.Log();
    ASSERT_FALSE(steps.empty());

    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("failing change " + std::to_string(i) + " of " + std::to_string(steps.size()) + ": " +
                   steps[i]);
      reset();
      FaultyFileSystem faulty(static_cast<int64_t>(i));
      const Status st = s.run(faulty);
      s.as_before_or_finished(st.has_value());
      s.next_run_finishes();
      if (HasFailure()) return;  // one failing step tells the story
    }
  }
}

// What an assembly flushes before its swap: the data of every file it put
// in the staging folder or found there (an interrupted run's files may
// never have been flushed), but not of a hard link of an installed file,
// whose data is on the disk already; and every folder that names one.
TEST_F(StepFailureTest, AnAssemblyFlushesTheFilesItWroteAndTheirFoldersBeforeTheSwap) {
  using Paths = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int store;
    std::string staging;  // relative to the install
    Paths files;          // relative to the staging folder
  };
  const Case cases[] = {
      {"first install",
       [] {},
       1,
       "game/1.partial",
       {"bin/player.exe", "data/big.bin", "data/gone.txt", "data/same.txt"}},
      {"update: the unchanged file is a link",
       [&] { ASSERT_TRUE(Update(1).has_value()); },
       2,
       "game/2.partial",
       {"bin/player.exe", "data/big.bin", "data/new.txt"}},
      {"update after an interrupted one: a file found in place is flushed",
       [&] {
         ASSERT_TRUE(Update(1).has_value());
         ASSERT_TRUE(
             test::WriteAll(Work() / "game/2.partial/data/new.txt", kV2.at("data/new.txt")));
       },
       2,
       "game/2.partial",
       {"bin/player.exe", "data/big.bin", "data/new.txt"}},
      {"rebuild: only the missing file",
       [&] {
         ASSERT_TRUE(Update(2).has_value());
         fs::remove(Work() / "game/2/data/same.txt");
       },
       2,
       "game/2.rebuild",
       {"data/same.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Work());
    fs::create_directories(Work());
    c.prepare();
    if (HasFatalFailure()) return;
    FaultyFileSystem watching;
    ASSERT_TRUE(Update(c.store, watching).has_value());
    const FaultyFileSystem::Flushed flushed = watching.flushed();
    Paths files = flushed.files;
    std::sort(files.begin(), files.end());
    Paths want;
    for (const std::string& rel : c.files) want.push_back(Layout().Path(c.staging + "/" + rel));
    EXPECT_EQ(files, want);
    Paths folders = flushed.folders;
    std::sort(folders.begin(), folders.end());
    Paths want_folders;
    for (const char* rel : {"", "/bin", "/data"})
      want_folders.push_back(Layout().Path(c.staging + rel));
    EXPECT_EQ(folders, want_folders);

    // In order: the flush, the swap, the swap's folder entry, the record.
    const std::vector<std::string> log = watching.Log();
    const auto at = [&](const std::string& prefix, const std::string& suffix = "") {
      return std::find_if(log.begin(), log.end(),
                          [&](const std::string& line) {
                            return line.starts_with(prefix) && line.ends_with(suffix);
                          }) -
             log.begin();
    };
    const std::string version_dir = Layout().Path("game/" + std::to_string(c.store));
    const auto flush = at("FlushFiles ");
    const auto swap = at("RenameReplace " + Layout().Path(c.staging) + " -> " + version_dir);
    const auto entry = at("SyncDir " + Layout().Path("game"));
    const auto record = at("RenameReplace ", " -> " + Layout().CurrentFile());
    ASSERT_LT(record, static_cast<std::ptrdiff_t>(log.size()));
    EXPECT_LT(flush, swap);
    EXPECT_EQ(swap + 1, entry);
    EXPECT_LT(entry, record);
  }

  // A copy standing in for a link that failed has data of its own to flush.
  // Downloads start while planning links, so the link is named, not
  // counted.
  fs::remove_all(Work());
  fs::create_directories(Work());
  ASSERT_TRUE(Update(1).has_value());
  FaultyFileSystem no_link;
  no_link.fail_if = [](std::string_view what) {
    return what.starts_with("HardLink ") && what.ends_with("data/same.txt");
  };
  ASSERT_TRUE(Update(2, no_link).has_value());
  const std::vector<std::string> log = no_link.Log();
  ASSERT_NE(std::find_if(log.begin(), log.end(),
                         [](const std::string& line) {
                           return line.starts_with("HardLink ") && line.ends_with("data/same.txt");
                         }),
            log.end());
  EXPECT_EQ(VersionFiles(2), kV2);
  const Paths files = no_link.flushed().files;
  EXPECT_NE(std::find(files.begin(), files.end(), Layout().Path("game/2.partial/data/same.txt")),
            files.end());
}

// A bootstrapper killed while it applies a staged one, after any of its
// changes: where the running file can be replaced in place its path always
// holds a whole program, old or new; where it must move aside first the
// path may be empty, and the next start (of the program set aside, which
// applies for that path all the same) puts a program back. Either way the
// next start ends with the new bootstrapper. A change that fails (and is
// undone) instead of a kill never leaves the path empty.
TEST_F(StepFailureTest, ApplyingAStagedBootstrapperStoppedAfterAnyChangeEndsWithTheNewOne) {
  ASSERT_TRUE(Update(2).has_value());
  ASSERT_TRUE(test::WriteAll(Exe(), kOldBootstrapper));
  ASSERT_TRUE(Stage().has_value());
  fs::remove_all(Template());
  fs::copy(Work(), Template(), fs::copy_options::recursive);

  using Swap = platform::ExecutableSwap;
  using Mode = FaultyFileSystem::Mode;
  for (const Swap swap : {Swap::kReplaceInPlace, Swap::kMoveAsideFirst}) {
    for (const Mode mode : {Mode::kFailOne, Mode::kStopAt}) {
      SCOPED_TRACE(std::string(swap == Swap::kReplaceInPlace ? "replacing in place" : "moving aside first") +
                   (mode == Mode::kStopAt ? ", killed" : ", one change failing"));
      fs::remove_all(Work());
      fs::copy(Template(), Work(), fs::copy_options::recursive);
      FaultyFileSystem counting;
      ASSERT_TRUE(Apply(counting, swap).has_value());
      const std::vector<std::string> steps = counting.Log();

      for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("stopped at change " + std::to_string(i) + ": " + steps[i]);
        fs::remove_all(Work());
        fs::copy(Template(), Work(), fs::copy_options::recursive);
        FaultyFileSystem faulty(static_cast<int64_t>(i), mode);
        (void)Apply(faulty, swap);
        const bool may_be_empty = swap == Swap::kMoveAsideFirst && mode == Mode::kStopAt;
        if (fs::exists(Exe())) {
          const std::string exe = test::ReadAll(Exe());
          EXPECT_TRUE(exe == kOldBootstrapper || exe == kNewBootstrapper) << exe;
        } else {
          EXPECT_TRUE(may_be_empty) << "no bootstrapper left";
        }
        const Status next = Apply(platform::LocalFileSystem(), swap);
        ASSERT_TRUE(next.has_value()) << next.error().text();
        EXPECT_EQ(test::ReadAll(Exe()), kNewBootstrapper);
        EXPECT_FALSE(fs::exists(StagedPath(Exe().string())));
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace kvt
