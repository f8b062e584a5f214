// Staged changes against a store that moves on, and the guard rails that
// depend on the clock: the library called directly, with the clock set.
#include "publish/stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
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

  // A staged file changed after signing no longer meets its threshold.
  s.timestamp->body[10] ^= 1;
  EXPECT_FALSE(StageComplete(s).value());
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
