// The installer's live-operation choices over a small signed store: which
// channel's release it takes, where it keeps each channel's trusted copies,
// holds after a rollback, and staged rollouts that leave an install out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "crypto/sha256.h"
#include "install/hold.h"
#include "install/installer.h"
#include "install/kept_engine.h"
#include "release/channel.h"
#include "release/content_address.h"
#include "release/rollout.h"
#include "status/reporter.h"
#include "store/channel_source.h"
#include "store/dir_source.h"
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

// The installer's clock is fixed at this second, so whether metadata has expired does not depend
// on the day the tests run. Everything the fixture signs expires one day (86400 seconds) later.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kLater = kNow + 86400;

// Plays both sides of an update: the Put helpers and Release write signed files into store_, and
// installers built over that folder install into root_. Each installer is a fresh object, so what
// carries over from one step to the next is what lies on disk, plus accepted_ and reporter_, which
// they all share.
class LiveOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each role has its own key, and the helpers below must sign with the matching one: 2 for
    // timestamps, 3 for snapshots, 4 for engine targets. Rollouts are signed with key 4 as well.
    const Root root = test::MakeRoot(1, kLater,
                                     {{Role::kRoot, 1, {TestKey(1)}},
                                      {Role::kTimestamp, 1, {TestKey(2)}},
                                      {Role::kSnapshot, 1, {TestKey(3)}},
                                      {Role::kEngineTargets, 1, {TestKey(4)}}});
    anchor_ = SignedFile(Role::kRoot, Must(root.Bytes()), {TestKey(1)});
    Put("root/1.kvtm", anchor_);
  }

  // ASSERT_TRUE returns from Put alone: a failed write marks the test as failed, but the calling
  // helper runs on.
  void Put(const std::string& rel, const std::string& data) { ASSERT_TRUE(test::WriteAll(store_ / rel, data)); }

  // Engine targets v`version` of channel, one player file, stored with its
  // object; governed ones list the rollout marker.
  FileRef PutEngine(uint32_t version, const std::string& channel, const std::string& build_id,
                    bool governed = false) {
    // The build id is part of the content, so two builds with the same version number still differ
    // in bytes and hash. The object is the file's bytes as they are, which is why both sizes and
    // both hashes agree.
    const std::string content = "player " + build_id;
    EngineFile f{.path = "bin/player.exe", .size = content.size(), .hash = Sha256Sum(content),
                 .object_size = content.size(), .object_hash = Sha256Sum(content)};
    Put(ObjectPath(f.object_hash), content);
    Engine e;
    e.version = version;
    e.expires = kLater;
    e.build_id = build_id;
    e.channel = channel;
    e.components.push_back(Component{std::string(kDefaultComponent), "bin/player.exe", {f}});
    if (governed) e.components.push_back(Component{std::string(kRolloutMarker), "", {}});
    const std::string file = SignedFile(Role::kEngineTargets, Must(e.Bytes()), {TestKey(4)});
    // The pin covers the whole signed file, signatures included, so it can only be made after
    // signing.
    const FileRef ref{Sha256Sum(file), static_cast<uint32_t>(file.size()), version};
    Put(MetaPath(ref.hash), file);
    return ref;
  }

  // Makes engine the newest release of the channel whose files lie under
  // prefix ("" for the top level).
  void Release(const std::string& prefix, const FileRef& engine) {
    // A prefix not seen before starts at 0, so its first release is number 1. The number counts
    // releases under that prefix and is independent of the engine's version: beta's first
    // timestamp is v1 though it leads to engine v12.
    uint32_t& n = published_[prefix];
    ++n;
    Snapshot s;
    s.version = n;
    s.expires = kLater;
    s.targets = engine;
    // Signed before the timestamp is built, because the timestamp pins this file's hash and size.
    const std::string snap = SignedFile(Role::kSnapshot, Must(s.Bytes()), {TestKey(3)});
    const FileRef snap_ref{Sha256Sum(snap), static_cast<uint32_t>(snap.size()), n};
    Put(MetaPath(snap_ref.hash), snap);
    Timestamp t;
    t.version = n;
    t.expires = kLater;
    t.snapshot = snap_ref;
    // Only the timestamp goes under the prefix, and each release overwrites the one before.
    // Snapshots and engine targets are stored by hash, so older ones stay in the store.
    Put(prefix + "timestamp.kvtm", SignedFile(Role::kTimestamp, Must(t.Bytes()), {TestKey(2)}));
  }

  // The path comes from the release's version, not the rollout's, so a second rollout for the same
  // release replaces the first. The tests raise version with each replacement.
  void PutRollout(uint32_t version, const FileRef& release, uint32_t share, const FileRef& fallback) {
    Rollout r;
    r.version = version;
    r.expires = kLater;
    r.release = release;
    r.share = share;
    r.fallback = fallback;
    Put(RolloutPath(release.version), SignedFile(Role::kRollout, Must(r.Bytes()), {TestKey(4)}));
  }

  Installer MakeInstaller(const std::string& channel = "", bool hold = false) {
    InstallerSettings settings;
    std::shared_ptr<Source> source = std::make_shared<DirSource>(store_.string());
    settings.source = channel.empty() ? source : MakeChannelSource(source, channel);
    settings.anchor = anchor_;
    settings.channel = channel;
    settings.hold = hold;
    settings.now = [] { return SystemTime(std::chrono::seconds(kNow)); };
    settings.report = &reporter_;
    settings.accepted_engine = accepted_;
    InstallHooks hooks;
    hooks.is_running = [](const std::string&) { return false; };
    return Installer(layout_, std::move(settings), std::move(hooks));
  }

  // A failed update is recorded and gives a default result, so the test goes on to its next
  // checks.
  UpdateResult Update(const std::string& channel = "") {
    auto r = MakeInstaller(channel).Update(Context());
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or(UpdateResult{});
  }

  Current Installed() const { return ReadCurrent(layout_).value_or(Current{}); }
  bool Exists(const std::string& rel) const { return fs::exists(root_ / rel); }

  // Members are initialised in the order declared: store_ and root_ are built from temp_, and
  // layout_ from root_, so these four must stay in this order.
  test::TempDir temp_{"liveops"};
  const fs::path store_ = temp_.Dir() / "store";
  const fs::path root_ = temp_.Dir() / "install";
  const InstallLayout layout_{root_.string()};
  std::string anchor_;
  std::map<std::string, uint32_t> published_;
  std::shared_ptr<AcceptedEngine> accepted_ = std::make_shared<AcceptedEngine>();
  Reporter reporter_{Reporter::Options{}};
};

TEST_F(LiveOpsTest, ChannelsKeepTheirOwnReleasesStateAndRecords) {
  Release("", PutEngine(10, "stable", "s10"));
  Release(ChannelPrefix("beta"), PutEngine(12, "beta", "beta12"));

  EXPECT_EQ(Update("beta").version, 12u);
  EXPECT_EQ(Installed().channel, "beta");
  EXPECT_TRUE(Exists("launcher/state/channels/beta/engine.kvtm"));
  EXPECT_FALSE(Exists("launcher/state/engine.kvtm"));
  EXPECT_EQ(reporter_.Snapshot().channel, "beta");

  // Beta's trusted v12 does not pin stable above its own v10.
  EXPECT_EQ(Update("stable").version, 10u);
  EXPECT_EQ(Installed().channel, "stable");
  ASSERT_TRUE(Installed().previous.has_value());
  EXPECT_EQ(Installed().previous->channel, "beta");
  EXPECT_TRUE(Exists("launcher/state/versions/10.kvtm"));
  EXPECT_TRUE(Exists("launcher/state/versions/12.kvtm"));

  // Stable v12 and beta v12 are different releases in one folder.
  Release("", PutEngine(12, "stable", "s12"));
  EXPECT_FALSE(Update("stable").up_to_date);
  // Stable v12 is installed now, so the version number alone would say there is nothing to do. The
  // channel's own build has to replace the contents of game/12.
  const UpdateResult back = Update("beta");
  EXPECT_FALSE(back.up_to_date);
  EXPECT_EQ(back.build_id, "beta12");
  EXPECT_EQ(test::ReadAll(root_ / "game/12/bin/player.exe"), "player beta12");
  EXPECT_TRUE(Update("beta").up_to_date);
  // Only the current and previous folders keep their metadata.
  EXPECT_EQ(Installed().previous->dir, "game/10");
  EXPECT_TRUE(Exists("launcher/state/versions/10.kvtm"));

  // Without a channel nothing moves into a channel folder.
  fs::remove_all(root_);
  Update();
  // The engine targets taken here name the channel "stable", yet the record stays empty: it holds
  // the channel the installer was asked for.
  EXPECT_EQ(Installed().channel, "");
  EXPECT_TRUE(Exists("launcher/state/engine.kvtm"));
  EXPECT_FALSE(Exists("launcher/state/channels"));
  EXPECT_EQ(reporter_.Snapshot().channel, "");
}

TEST_F(LiveOpsTest, HoldKeepsTheVersionRolledBackToUntilANewerRelease) {
  Release("", PutEngine(1, "", "b1"));
  Update();
  Release("", PutEngine(2, "", "b2"));
  Update();

  // Refused with nothing changed when the version to hold lost its metadata.
  fs::rename(layout_.KeptEngineFile("game/1"), root_ / "saved.kvtm");
  const auto refused = MakeInstaller("", true).Rollback();
  EXPECT_EQ(test::ErrorText(refused), "cannot hold engine v1: its signed metadata is not kept");
  EXPECT_EQ(Installed().version, 2u);
  EXPECT_FALSE(Exists("launcher/state/hold.json"));
  fs::rename(root_ / "saved.kvtm", layout_.KeptEngineFile("game/1"));

  ASSERT_TRUE(MakeInstaller("", true).Rollback().has_value());
  // The hold names the release rolled back from, not the one kept: v2 is refused from now on,
  // while v1 stays installed.
  EXPECT_EQ(test::ReadAll(root_ / "launcher/state/hold.json"), R"({"channel":"","version":2,"buildId":"b2"})");

  // This installer is made without the hold setting, so it is the hold file on disk that keeps v2
  // away.
  const UpdateResult held = Update();
  EXPECT_TRUE(held.up_to_date);
  EXPECT_EQ(held.version, 1u);
  const StatusRecord st = reporter_.Snapshot();
  EXPECT_EQ(st.message, "engine v1 (b1) is up to date; v2 is held back: rolled back with -hold from v2");
  EXPECT_EQ(st.held_back, "hold");
  EXPECT_EQ(st.held_version, 2u);
  EXPECT_EQ(st.rollout_share, "");
  // Verify and repair work with the held version's own list.
  const auto verified = MakeInstaller().Verify(Context());
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->signed_version, 1u);
  EXPECT_TRUE(verified->bad.empty());

  // The hold covers v2 only, so v3 is installed and the hold file goes with it.
  Release("", PutEngine(3, "", "b3"));
  EXPECT_EQ(Update().version, 3u);
  EXPECT_FALSE(Exists("launcher/state/hold.json"));
  EXPECT_EQ(reporter_.Snapshot().held_back, "");
}

TEST_F(LiveOpsTest, RolloutOutsideTheShareKeepsTheFallback) {
  const FileRef v1 = PutEngine(1, "", "b1");
  Release("", v1);
  Update();
  const FileRef v2 = PutEngine(2, "", "b2", true);
  Release("", v2);

  // A share of 0 leaves every install out, so the outcome does not hang on which device runs the
  // test.
  PutRollout(1, v2, 0, v1);
  const UpdateResult held = Update();
  EXPECT_TRUE(held.up_to_date);
  EXPECT_EQ(held.version, 1u);
  EXPECT_TRUE(Exists("launcher/state/device_id"));
  StatusRecord st = reporter_.Snapshot();
  EXPECT_EQ(st.message, "engine v1 (b1) is up to date; v2 is held back by a staged rollout (0% of installs)");
  EXPECT_EQ(st.held_back, "rollout");
  EXPECT_EQ(st.held_version, 2u);
  EXPECT_EQ(st.rollout_share, "0%");
  // The release the update left for the next refresh is the signed one.
  const auto again = MakeInstaller().Refresh(Context());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // The two differ on purpose: trusted.engine is the newest signed release, v2, while engine() is
  // the one this install should run, the fallback v1.
  EXPECT_EQ(again->trusted.engine.version, 2u);
  EXPECT_EQ(again->engine().version, 1u);

  PutRollout(2, v2, kFullShare, v1);
  EXPECT_EQ(Update().version, 2u);
  // Halted after it was taken: an install on it stays.
  PutRollout(3, v2, 0, v1);
  // The rollout again says share 0 with fallback v1, as at the start, but v2 is already installed:
  // no downgrade follows, and nothing is reported as held back.
  const UpdateResult stays = Update();
  EXPECT_TRUE(stays.up_to_date);
  EXPECT_EQ(stays.version, 2u);
  EXPECT_EQ(reporter_.Snapshot().held_back, "");
}

TEST_F(LiveOpsTest, RolloutWithoutFallbackOrFileDecidesPlainly) {
  Release("", PutEngine(1, "", "b1"));
  Update();
  const FileRef v2 = PutEngine(2, "", "b2", true);
  Release("", v2);
  // Without its rollout file a governed release is not taken.
  const auto missing = MakeInstaller().Update(Context());
  EXPECT_EQ(test::ErrorText(missing), "the store has no rollout/2.kvtm for engine targets v2");
  EXPECT_EQ(Installed().version, 1u);
  // Share 0 would leave this install out, but an empty reference names no fallback, so v2 is taken
  // after all.
  PutRollout(1, v2, 0, FileRef{});
  EXPECT_EQ(Update().version, 2u);
}

}  // namespace
}  // namespace kvt
