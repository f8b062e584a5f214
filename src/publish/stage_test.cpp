// Staged changes against a store that moves on, and the guard rails that
// depend on the clock: the library called directly, with the clock set.
#include "publish/stage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/random.h"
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
  // The object waits in the stage; a stage that lost it on the way cannot
  // be committed.
  ASSERT_TRUE(platform::RemoveFile(Path("stage/pending/" + ObjectPath(f.object_hash))).has_value());
  const Staged s = ReadStage(Path("stage")).value();
  const std::string err = test::ErrorText(CommitStaged(Path("store"), s, SignPolicy{.now = kNow}));
  EXPECT_NE(err.find("is missing in the store and not in the stage"), std::string::npos) << err;
  EXPECT_FALSE(platform::FileExists(Path("store/timestamp.kvtm")));
}

// A staged release, patches included, leaves the store byte for byte as
// it was: its objects and patches wait in the stage until the commit takes
// them in, and an abandoned stage is discarded without a trace.
TEST_F(StageTest, AStagedReleaseWritesNothingIntoTheStoreUntilItsCommit) {
  Init();
  // Incompressible, so that a patch of a small change pays.
  std::string big(64 * 1024, '\0');
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(big.data()), big.size()));
  Write("player/data/big.bin", big);
  ASSERT_TRUE(Publish(Release("v1")).has_value());
  big.replace(100, 4, "four");
  Write("player/data/big.bin", big);
  const auto before = Listing("store");

  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "discarded");
    PublishOptions staged = Release("v2");
    staged.target.stage = Path("stage");
    const Published p = Publish(staged).value();
    EXPECT_TRUE(p.outcome.staged);
    EXPECT_EQ(p.objects.written, 2);  // the player and big.bin; nothing else changed
    EXPECT_EQ(p.patches.made, 1);
    EXPECT_EQ(Listing("store"), before);
    EXPECT_EQ(Listing("stage/pending").size(), 3u);
    if (!commit) {
      const Discarded gone = DiscardStage(Path("stage")).value();
      EXPECT_EQ(gone.pending_files, 3);
      EXPECT_TRUE(gone.folder_removed);
      EXPECT_FALSE(platform::FileExists(Path("stage")));
      EXPECT_EQ(Listing("store"), before);
      continue;
    }
    const Staged s = ReadStage(Path("stage")).value();
    const Committed done = CommitStaged(Path("store"), s, SignPolicy{.now = kNow}).value();
    EXPECT_EQ(done.objects_taken, 2);
    EXPECT_EQ(done.patches_taken, 1);
    EXPECT_EQ(done.held, 0);
    // What waited is in the store under the same names, and the release
    // checks out through the bootstrapper's refresh.
    const auto after = Listing("store");
    for (const auto& [rel, digest] : Listing("stage/pending")) EXPECT_EQ(after.at(rel), digest);
    EXPECT_EQ(Refresh("store", "state").value().engine.version, 2u);
    // The commit leaves the stage as it was, so that a stopped one can run
    // again; once it went through, running it again writes nothing.
    const Committed again = CommitStaged(Path("store"), s, SignPolicy{.now = kNow}).value();
    EXPECT_TRUE(again.already);
    EXPECT_EQ(Listing("store"), after);
    ASSERT_TRUE(RemoveStage(Path("stage")).has_value());
    EXPECT_FALSE(platform::FileExists(Path("stage")));
  }
}

// Objects that another release put into the store while the stage waited
// are not taken in again; a stage written before releases kept their files
// in the stage (its objects went into the store when it was staged) still
// commits; a waiting file that is not what its name says is refused
// before anything is written.
TEST_F(StageTest, CommitTakesInOnlyWhatTheStoreLacksAndChecksIt) {
  Init();
  ASSERT_TRUE(Publish(Release("v1")).has_value());
  struct Case {
    const char* name;
    // Done between staging (content: the staged player's) and the commit.
    std::function<void(const Published&, const std::string& content)> meanwhile;
    int64_t taken, held;
    const char* refused;  // empty: committed
  } cases[] = {
      {"as staged", [](const Published&, const std::string&) {}, 1, 0, ""},
      {"the store got the object meanwhile",
       [&](const Published&, const std::string& content) {
         PublishOptions other = Release(content);
         other.channel = "beta";
         ASSERT_TRUE(Publish(other).has_value());
       },
       0, 1, ""},
      {"staged by an earlier kvtstore",
       [&](const Published&, const std::string&) {
         for (const auto& [rel, digest] : Listing("stage/pending")) {
           Write("store/" + rel, platform::ReadFile(Path("stage/pending/" + rel)).value());
         }
         ASSERT_TRUE(platform::RemoveAll(Path("stage/pending")).has_value());
       },
       0, 0, ""},
      {"damaged on its way",
       [&](const Published& p, const std::string&) {
         const std::string rel =
             "stage/pending/" + ObjectPath(p.engine.components[0].files[0].object_hash);
         std::string data = platform::ReadFile(Path(rel)).value();
         data[0] ^= 1;
         Write(rel, data);
       },
       0, 0, "damaged on its way; stage the release again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::RemoveAll(Path("stage")).has_value());
    const std::string content = std::string("v2 ") + c.name;
    PublishOptions staged = Release(content);
    staged.target.stage = Path("stage");
    const Published p = Publish(staged).value();
    c.meanwhile(p, content);
    const auto before = Listing("store");
    const Staged s = ReadStage(Path("stage")).value();
    auto done = CommitStaged(Path("store"), s, SignPolicy{.now = kNow});
    if (*c.refused != '\0') {
      EXPECT_NE(test::ErrorText(done).find(c.refused), std::string::npos) << test::ErrorText(done);
      EXPECT_EQ(Listing("store"), before);
      continue;
    }
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(done->objects_taken, c.taken);
    EXPECT_EQ(done->held, c.held);
    EXPECT_EQ(Refresh("store", std::string("state ") + c.name).value().engine.build_id,
              p.engine.build_id);
  }
}

// Discarding removes a stage and nothing else: a folder without stage.json
// is refused untouched, and other files beside a stage are kept.
TEST_F(StageTest, DiscardRemovesOnlyAStage) {
  Init();
  Write("notes/pending/objects/ab/mine", "keep me");
  const std::string err = test::ErrorText(DiscardStage(Path("notes")));
  EXPECT_NE(err.find("is not a stage (it has no stage.json)"), std::string::npos) << err;
  EXPECT_NE(err.find("stopped part-way"), std::string::npos) << err;
  Write("notes/stage.json", "{\"not\": \"a stage\"}");
  EXPECT_NE(test::ErrorText(DiscardStage(Path("notes"))).find("is not the stage.json of a stage"),
            std::string::npos);
  EXPECT_EQ(platform::ReadFile(Path("notes/pending/objects/ab/mine")).value(), "keep me");

  PublishOptions staged = Release("v1");
  staged.target.stage = Path("stage");
  ASSERT_TRUE(Publish(staged).has_value());
  Write("stage/README", "the signers' notes");
  // A stage is never written over.
  EXPECT_NE(test::ErrorText(Publish(staged)).find("already holds a staged change"),
            std::string::npos);
  const Discarded gone = DiscardStage(Path("stage")).value();
  EXPECT_FALSE(gone.folder_removed);
  EXPECT_GT(gone.stage_files, 0);
  EXPECT_EQ(Listing("stage").size(), 1u);
  EXPECT_TRUE(platform::FileExists(Path("stage/README")));
}

}  // namespace
}  // namespace kvt::publish
