// Staged changes against a store that moves on, and the guard rails that
// depend on the clock: the library called directly, with the clock set.
#include "publish/stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "publish/folder_store.h"
#include "publish/publisher.h"
#include "publish/store_state.h"
#include "release/content_address.h"
#include "testing/folder_fixture.h"
#include "testing/result.h"

namespace kvt::publish {
namespace {

constexpr int64_t kNow = 2'000'000'000;
constexpr int64_t kDay = 86'400;

SigningKey Key(uint8_t n) {
  Ed25519Seed seed;
  seed.fill(n);
  return SigningKey::FromSeed(seed).value();
}

class StageTest : public test::FolderFixture {
 protected:
  // Keys: 1 root, 2 timestamp, 3 snapshot, 4 engine targets; the root
  // expires after root_days.
  void Init(int64_t root_days = 365) {
    InitOptions opt;
    opt.store = Path("store");
    opt.signers = {Key(1)};
    opt.expires = kNow + root_days * kDay;
    opt.target.now = kNow;
    for (const auto& [role, n] : {std::pair{Role::kRoot, 1},
                                  {Role::kTimestamp, 2},
                                  {Role::kSnapshot, 3},
                                  {Role::kEngineTargets, 4}}) {
      opt.roles[role] = KeySet{{Key(static_cast<uint8_t>(n)).public_key}, 1};
    }
    ASSERT_TRUE(InitStore(opt).has_value());
  }
  PublishOptions Release(std::string_view content, int64_t now = kNow) {
    Write("player/bin/player.exe", content);
    PublishOptions opt;
    opt.store = Path("store");
    opt.components = {ComponentSource{"player-windows-amd64", Path("player"), "bin/player.exe", {}}};
    opt.targets_keys = {Key(4)};
    opt.snapshot_keys = {Key(3)};
    opt.timestamp_keys = {Key(2)};
    opt.expires = now + 90 * kDay;
    opt.timestamp_expires = now + 7 * kDay;
    opt.target.now = now;
    return opt;
  }
};

TEST_F(StageTest, ClockDependentRefusals) {
  Init(/*root_days=*/365);
  ASSERT_TRUE(Publish(Release("v1")).has_value());
  const auto before = Listing("store");

  // A year on, the root has expired: nothing may be published under it.
  auto late = Publish(Release("v2", kNow + 400 * kDay));
  EXPECT_NE(test::ErrorText(late).find("root v1 expired at"), std::string::npos)
      << test::ErrorText(late);

  // A timestamp renewal over a release that expires in two days.
  TimestampOptions ts;
  ts.store = Path("store");
  ts.keys = {Key(2)};
  ts.target.now = kNow + 88 * kDay;
  ts.expires = ts.target.now + 7 * kDay;
  EXPECT_NE(test::ErrorText(ResignTimestamp(ts)).find("before this timestamp would"),
            std::string::npos);
  ts.target.now = kNow + 91 * kDay;
  ts.expires = ts.target.now + 7 * kDay;
  EXPECT_NE(test::ErrorText(ResignTimestamp(ts)).find("a new timestamp cannot revive"),
            std::string::npos);
  EXPECT_EQ(Listing("store"), before);
}

TEST_F(StageTest, CommitChecksTheStoreAsItIsThen) {
  Init();
  ASSERT_TRUE(Publish(Release("v1")).has_value());
  PublishOptions staged = Release("v2");
  staged.target.stage = Path("stage");
  ASSERT_TRUE(Publish(staged).has_value());
  Staged s = ReadStage(Path("stage")).value();
  ASSERT_TRUE(StageComplete(s).value());

  // Someone publishes directly in the meantime: the staged versions are no
  // longer above the store's, and committing would roll clients back.
  ASSERT_TRUE(Publish(Release("v3")).has_value());
  const auto before = Listing("store");
  const std::string err = test::ErrorText(CommitStaged(Path("store"), s, SignPolicy{.now = kNow}));
  EXPECT_NE(err.find("engine targets version 2 is not above the store's current 2"),
            std::string::npos)
      << err;
  EXPECT_EQ(Listing("store"), before);

  // The same change made and written by one command (no stage) that finds
  // the store moved on says to run the command again, not to stage it.
  FolderStore folder(Path("store"));
  const std::string direct = test::ErrorText(
      CommitPrepared(folder, s, SignPolicy{.now = kNow, .allow_version = true}));
  EXPECT_NE(direct.find("changed while this change was prepared; run the command again"),
            std::string::npos)
      << direct;
  EXPECT_EQ(direct.find("stage"), std::string::npos) << direct;
  EXPECT_EQ(Listing("store"), before);

  // A staged file changed after signing no longer meets its threshold.
  s.timestamp->body[10] ^= 1;
  EXPECT_FALSE(StageComplete(s).value());
}

// After a rotation replaced the timestamp keys, the store's timestamp is
// signed by keys the staged root no longer lists, so a signer cannot learn
// the store's versions from the stage: only an explicit -allow-version signs.
TEST_F(StageTest, VersionsUnconfirmedAfterARotationNeedAskingFor) {
  Init();
  ASSERT_TRUE(Publish(Release("v1")).has_value());
  RotateOptions rotate;
  rotate.store = Path("store");
  rotate.changes[Role::kTimestamp] = KeySet{{Key(5).public_key}, 1};
  rotate.signers = {Key(1)};
  rotate.expires = kNow + 365 * kDay;
  rotate.target.now = kNow;
  ASSERT_TRUE(RotateRoot(rotate).has_value());
  PublishOptions staged = Release("v2");
  staged.snapshot_keys.clear();
  staged.timestamp_keys.clear();
  staged.target.stage = Path("stage");
  ASSERT_TRUE(Publish(staged).has_value());
  Staged s = ReadStage(Path("stage")).value();
  EXPECT_TRUE(StagedStoreVersions(s).unconfirmed.has_value());
  const std::vector<SigningKey> keys = {Key(3), Key(5)};
  const std::string err = test::ErrorText(SignStaged(s, keys, SignPolicy{.now = kNow}));
  EXPECT_NE(err.find("cannot be confirmed"), std::string::npos) << err;
  EXPECT_NE(err.find("-allow-version"), std::string::npos) << err;
  s = ReadStage(Path("stage")).value();
  ASSERT_TRUE(SignStaged(s, keys, SignPolicy{.now = kNow, .allow_version = true}).has_value());
  EXPECT_TRUE(CommitStaged(Path("store"), s, SignPolicy{.now = kNow}).has_value());
}

TEST_F(StageTest, CommitNeedsEveryObjectInTheStore) {
  Init();
  PublishOptions staged = Release("v1");
  staged.target.stage = Path("stage");
  const Published p = Publish(staged).value();
  const EngineFile& f = p.engine.components.at(0).files.at(0);
  ASSERT_TRUE(platform::RemoveFile(Path("store/" + ObjectPath(f.object_hash))).has_value());
  const Staged s = ReadStage(Path("stage")).value();
  const std::string err = test::ErrorText(CommitStaged(Path("store"), s, SignPolicy{.now = kNow}));
  EXPECT_NE(err.find("is missing in the store"), std::string::npos) << err;
  EXPECT_FALSE(platform::FileExists(Path("store/timestamp.kvtm")));
}

}  // namespace
}  // namespace kvt::publish
