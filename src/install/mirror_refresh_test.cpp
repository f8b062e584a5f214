// The trust refresh over several copies of a store: a copy that is down or
// serves metadata the refresh refuses is passed over and the next copy's
// refresh completes, reading nothing from the copy before; when every copy
// fails, a security failure among them is what comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "install/installer.h"
#include "release/content_address.h"
#include "status/reporter.h"
#include "store/dir_source.h"
#include "store/mirror_source.h"
#include "testing/files.h"
#include "testing/metadata_fixtures.h"
#include "testing/result.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using test::Must;
using test::SignedFile;
using test::TestKey;

constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kLater = kNow + 86400;

// A folder copy that records what it is asked, or one that is down.
class Copy final : public Source {
 public:
  Copy(std::string root, bool down) : dir_(std::move(root)), down_(down) {}

  Result<Fetched> Fetch(const Context& ctx, std::string_view rel, int64_t max_bytes) override {
    Record(rel);
    if (down_) return Fail(Error::Retryable(Error("connect: connection refused")));
    return dir_.Fetch(ctx, rel, max_bytes);
  }
  Status Download(const Context& ctx, std::string_view rel, int64_t size, std::string_view dest,
                  const Progress& progress, DownloadTap* tap = nullptr) override {
    Record(rel);
    if (down_) return Fail(Error::Retryable(Error("connect: connection refused")));
    return dir_.Download(ctx, rel, size, dest, progress, tap);
  }

  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  void Record(std::string_view rel) {
    std::lock_guard lock(mu_);
    asked_.emplace_back(rel);
  }

  DirSource dir_;
  bool down_;
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

class MirrorRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Root root = test::MakeRoot(1, kLater,
                                     {{Role::kRoot, 1, {TestKey(1)}},
                                      {Role::kTimestamp, 1, {TestKey(2)}},
                                      {Role::kSnapshot, 1, {TestKey(3)}},
                                      {Role::kEngineTargets, 1, {TestKey(4)}}});
    anchor_ = SignedFile(Role::kRoot, Must(root.Bytes()), {TestKey(1)});
    for (uint32_t v = 1; v <= 3; ++v) snapshots_[v] = PutRelease(v);
    // The install trusts release 2 already.
    Timestamps("good", {{2, {kLater, TestKey(2)}}});
    auto trusted = MakeInstaller({{"good", false}}).Update(Context());
    ASSERT_TRUE(trusted.has_value()) << trusted.error().text();
    ASSERT_EQ(trusted->version, 2u);
  }

  // Engine targets and snapshot of release v, with its object, in every
  // copy's folder; returns the snapshot's pin.
  FileRef PutRelease(uint32_t v) {
    const std::string number = std::to_string(v);
    const std::string content = "player v" + number;
    EngineFile f{.path = "bin/player.exe",
                 .size = content.size(),
                 .hash = Sha256Sum(content),
                 .object_size = content.size(),
                 .object_hash = Sha256Sum(content)};
    Engine e;
    e.version = v;
    e.expires = kLater;
    e.build_id = "b" + number;
    e.components.push_back(Component{std::string(kDefaultComponent), "bin/player.exe", {f}});
    const std::string engine = SignedFile(Role::kEngineTargets, Must(e.Bytes()), {TestKey(4)});
    const FileRef engine_ref{Sha256Sum(engine), static_cast<uint32_t>(engine.size()), v};
    Snapshot s;
    s.version = v;
    s.expires = kLater;
    s.targets = engine_ref;
    const std::string snap = SignedFile(Role::kSnapshot, Must(s.Bytes()), {TestKey(3)});
    for (const char* copy : kCopies) {
      Put(copy, "root/1.kvtm", anchor_);
      Put(copy, ObjectPath(f.object_hash), content);
      Put(copy, MetaPath(engine_ref.hash), engine);
      Put(copy, MetaPath(Sha256Sum(snap)), snap);
    }
    return FileRef{Sha256Sum(snap), static_cast<uint32_t>(snap.size()), v};
  }

  struct Signing {
    int64_t expires;
    SigningKey key;
  };
  // Makes copy serve timestamp v (pinning release v), signed as told.
  void Timestamps(const std::string& copy, const std::map<uint32_t, Signing>& version) {
    for (const auto& [v, how] : version) {
      Timestamp t;
      t.version = v;
      t.expires = how.expires;
      t.snapshot = snapshots_.at(v);
      Put(copy, "timestamp.kvtm", SignedFile(Role::kTimestamp, Must(t.Bytes()), {how.key}));
    }
  }

  void Put(const std::string& copy, const std::string& rel, const std::string& data) {
    ASSERT_TRUE(test::WriteAll(temp_.Dir() / copy / rel, data));
  }

  // An installer over these copies, in this order; a copy marked true is down.
  Installer MakeInstaller(const std::vector<std::pair<std::string, bool>>& order) {
    std::vector<Mirror> copies;
    copies_.clear();
    for (const auto& [name, down] : order) {
      copies_[name] = std::make_shared<Copy>((temp_.Dir() / name).string(), down);
      copies.push_back(Mirror{name, copies_[name]});
    }
    InstallerSettings settings;
    if (copies.size() == 1) {
      settings.source = copies.front().source;
    } else {
      mirrors_ = std::make_shared<MirrorSource>(std::move(copies));
      settings.source = mirrors_;
    }
    settings.anchor = anchor_;
    settings.now = [] { return SystemTime(std::chrono::seconds(kNow)); };
    settings.report = &reporter_;
    InstallHooks hooks;
    hooks.is_running = [](const std::string&) { return false; };
    return Installer(layout_, std::move(settings), std::move(hooks));
  }

  static constexpr const char* kCopies[] = {"good", "stale", "rolled-back", "bad-signature",
                                            "no-snapshot"};

  test::TempDir temp_{"mirrorrefresh"};
  const InstallLayout layout_{(temp_.Dir() / "install").string()};
  std::string anchor_;
  std::map<uint32_t, FileRef> snapshots_;
  std::map<std::string, std::shared_ptr<Copy>> copies_;
  std::shared_ptr<MirrorSource> mirrors_;
  // The reporter's lines that tell of a copy left, not of a phase.
  std::vector<std::string> notices_;
  Reporter reporter_{Reporter::Options{.human = [this](std::string_view line) {
    if (line.starts_with("store ") || line.starts_with("mirror ")) notices_.emplace_back(line);
  }}};
};

TEST_F(MirrorRefreshTest, TheNextCopyCompletesWhenTheFirstIsDownOrRefused) {
  Timestamps("good", {{3, {kLater, TestKey(2)}}});
  Timestamps("stale", {{2, {kNow - 1, TestKey(2)}}});
  Timestamps("rolled-back", {{1, {kLater, TestKey(2)}}});
  Timestamps("bad-signature", {{3, {kLater, TestKey(9)}}});
  // A timestamp whose snapshot the copy lacks: a copy part-way through a
  // sync. Its timestamp stays trusted, as after a run against that copy.
  Timestamps("no-snapshot", {{3, {kLater, TestKey(2)}}});
  fs::remove(temp_.Dir() / "no-snapshot" / MetaPath(snapshots_.at(3).hash));
  struct Case {
    const char* first;
    bool down;
    std::string error;  // what the notice says of the first copy
  } cases[] = {
      {"down", true, "connect: connection refused"},
      {"stale", false,
       "Expired: timestamp v2 expired at 2027-01-15 07:59:59 +0000 UTC (freeze attack or stale "
       "mirror)"},
      {"rolled-back", false,
       "Rollback: rollback rejected: timestamp version 1 is older than trusted 2"},
      {"bad-signature", false, "BadSignature: "},
      {"no-snapshot", false, "the store is missing snapshot " + Hex(snapshots_.at(3).hash)},
  };
  const fs::path clean = temp_.Dir() / "clean-install";
  fs::copy(layout_.root(), clean, fs::copy_options::recursive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    fs::remove_all(layout_.root());
    fs::copy(clean, layout_.root(), fs::copy_options::recursive);
    notices_.clear();
    const auto result = MakeInstaller({{c.first, c.down}, {"good", false}}).Update(Context());
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->version, 3u);
    EXPECT_EQ(test::ReadAll(fs::path(layout_.root()) / "game/3/bin/player.exe"), "player v3");
    ASSERT_FALSE(notices_.empty());
    const std::string prefix = std::string("store ") + c.first + ": " + c.error;
    EXPECT_EQ(notices_.front().substr(0, prefix.size()), prefix) << notices_.front();
    EXPECT_NE(notices_.front().find("; trying mirror good\n"), std::string::npos)
        << notices_.front();
    EXPECT_TRUE(mirrors_->PassedOver(0));
    EXPECT_EQ(mirrors_->First(), 1u);
    // The second refresh read its own timestamp and the rest; the first
    // copy was asked nothing once passed over, not even for the object.
    const std::vector<std::string> good = copies_.at("good")->asked();
    EXPECT_NE(std::find(good.begin(), good.end(), "timestamp.kvtm"), good.end());
    const std::vector<std::string> first = copies_.at(c.first)->asked();
    EXPECT_EQ(std::count_if(first.begin(), first.end(),
                            [](const std::string& r) { return r.starts_with("objects/"); }),
              0);
  }
}

TEST_F(MirrorRefreshTest, WhenEveryCopyFailsASecurityFailureComesBack) {
  Timestamps("stale", {{2, {kNow - 1, TestKey(2)}}});
  Timestamps("rolled-back", {{1, {kLater, TestKey(2)}}});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> order;
    std::string error;
    int code;
    size_t notices;  // every failure but the one the error tells
  } cases[] = {
      {"security failure before a copy that is down",
       {{"rolled-back", false}, {"down", true}},
       "store rolled-back: Rollback: rollback rejected: timestamp version 1 is older than trusted "
       "2",
       3,
       2},
      {"an expired copy, then one that lied: the lie",
       {{"down", true}, {"stale", false}, {"rolled-back", false}},
       "mirror rolled-back: Rollback: rollback rejected: timestamp version 1 is older than "
       "trusted 2",
       3,
       2},
      {"a copy that lied, then an expired one: the lie",
       {{"rolled-back", false}, {"stale", false}},
       "store rolled-back: Rollback: rollback rejected: timestamp version 1 is older than "
       "trusted 2",
       3,
       2},
      {"only copies that are down: the last failure",
       {{"down", true}, {"also-down", true}},
       "mirror also-down: connect: connection refused",
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notices_.clear();
    const auto result = MakeInstaller(c.order).Update(Context());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(ExitCodeFor(result.error()), c.code);
    // Every copy's failure is told: those passed over by a notice, the
    // last one by the error or, when the error is another's, by a notice.
    EXPECT_EQ(notices_.size(), c.notices);
    EXPECT_FALSE(fs::exists(fs::path(layout_.root()) / "game/3"));
  }
}

}  // namespace
}  // namespace kvt
