// Channels, staged rollouts, promote and revert, through the library: where
// a channel's files lie, which channel a name resolves to, that releases of
// one channel never number or patch another's, and what the rollout file,
// the rollout changes, promote and revert write.
#include "publish/live_operations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "publish/channel_store.h"
#include "publish/folder_store.h"
#include "publish/patches.h"
#include "publish/publisher.h"
#include "publish/store_state.h"
#include "release/envelope.h"
#include "release/rollout.h"
#include "release/signatures.h"
#include "release/content_address.h"
#include "testing/folder_fixture.h"
#include "testing/metadata_fixtures.h"
#include "testing/result.h"

namespace kvt::publish {
namespace {

using test::ErrorText;
using test::Must;

// Passed as target.now in the options below, with expiries counted from it, so results do not
// depend on the day the tests run.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

// All 32 seed bytes are n, so the same n gives the same key wherever it is called. Numbers 1 to 4
// hold roles in the fixture's store; a test that needs an outsider takes another, such as 9.
SigningKey Key(uint8_t n) {
  Ed25519Seed seed;
  seed.fill(n);
  return SigningKey::FromSeed(seed).value();
}

// Gives each test a fresh store with a root but no release. PublishText goes through the same
// Publish that callers use, and Channel and Read then look at what reached the disk, so the tests
// compare stored files and not just returned values.
class LiveOperationsTest : public test::FolderFixture {
 protected:
  // A store whose four roles each have one key: 1 root, 2 timestamp,
  // 3 snapshot, 4 engine targets.
  void SetUp() override {
    InitOptions opt;
    opt.store = Path("store");
    // The same key that the root role is given below, so the first root meets its own threshold of
    // 1.
    opt.signers = {Key(1)};
    opt.expires = kNow + 300 * kDay;
    opt.target.now = kNow;
    // The list's element type is deduced from the first entry, which therefore spells out
    // std::pair; the braced entries after it convert to that type.
    for (const auto& [role, n] : {std::pair{Role::kRoot, 1},
                                  {Role::kTimestamp, 2},
                                  {Role::kSnapshot, 3},
                                  {Role::kEngineTargets, 4}}) {
      opt.roles[role] = KeySet{{Key(static_cast<uint8_t>(n)).public_key}, 1};
    }
    ASSERT_TRUE(InitStore(opt).has_value());
  }

  // Release options with every key and usual expiries.
  PublishOptions Release(std::string channel) {
    PublishOptions opt;
    opt.store = Path("store");
    opt.channel = std::move(channel);
    opt.targets_keys = {Key(4)};
    opt.snapshot_keys = {Key(3)};
    opt.timestamp_keys = {Key(2)};
    opt.expires = kNow + 90 * kDay;
    // Timestamps and rollouts get 7 days against 90 for the release, which stays within the usual
    // lifetimes, so no test has to allow a longer expiry.
    opt.timestamp_expires = opt.rollout_expires = kNow + 7 * kDay;
    opt.target.now = kNow;
    return opt;
  }

  // Publishes content as the player's one file into channel ("" top level).
  Result<Published> PublishText(const std::string& channel, const std::string& content,
                                std::optional<uint32_t> rollout = std::nullopt) {
    // The first 8 hex digits of the content's hash name the folder, so different texts of one test
    // lie in folders of their own and no component picks up another's file.
    const std::string folder = "src-" + Hex(Sha256Sum(content)).substr(0, 8);
    Write(folder + "/bin/player", content);
    PublishOptions opt = Release(channel);
    opt.components = {ComponentSource{"player", Path(folder), "bin/player", {}}};
    opt.rollout = rollout;
    return Publish(opt);
  }

  // Loads the state afresh from disk on each call, so a value taken before a publish still shows
  // the old state. A named channel must exist already, since resolving with false refuses an
  // unknown one.
  StoreState Channel(const std::string& name) {
    FolderStore base(Path("store"));
    ChannelStore store(base, name.empty() ? "" : Must(ResolveChannel(base, name, false)));
    return Must(LoadStore(store));
  }

  std::string Read(const std::string& rel) { return Must(platform::ReadFile(Path(rel))); }

  // A change to beta that is accepted as it stands; tests that want a refusal spoil one field of
  // it. An empty share asks for a renewal.
  RolloutOptions Change(std::optional<uint32_t> share) {
    RolloutOptions opt;
    opt.store = Path("store");
    opt.channel = "beta";
    opt.share = share;
    opt.keys = {Key(4)};
    opt.expires = kNow + 7 * kDay;
    opt.target.now = kNow;
    return opt;
  }
};

// Compares paths only, through LocalPath, so it needs no store on disk and does without the
// fixture.
TEST(ChannelStoreTest, MapsOnlyAChannelsOwnFiles) {
  FolderStore base("/srv/store");
  ChannelStore beta(base, "channels/beta/");
  ChannelStore top(base, "");
  const struct {
    const char* rel;
    const char* in_beta;
  } cases[] = {
      {"timestamp.kvtm", "channels/beta/timestamp.kvtm"},
      {"rollout/7.kvtm", "channels/beta/rollout/7.kvtm"},
      {"patches/index/7.json", "channels/beta/patches/index/7.json"},
      {"meta/ab.kvtm", "meta/ab.kvtm"},
      {"root/2.kvtm", "root/2.kvtm"},
      {"objects/ab/abcd", "objects/ab/abcd"},
      {"patches/ab/ab-cd", "patches/ab/ab-cd"},
  };
  // Files numbered by version move under the channel, where beta's 7 and stable's 7 would
  // otherwise collide. Those named by content, and the roots, stay shared. Hence patches/index/
  // moves although patches/ab/ does not. An empty prefix leaves each path as it is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(beta.LocalPath(c.rel), base.LocalPath(c.in_beta));
    EXPECT_EQ(top.LocalPath(c.rel), base.LocalPath(c.rel));
  }
}

TEST_F(LiveOperationsTest, ChannelFilesGoUnderTheChannelAndListsFollow) {
  FolderStore base(Path("store"));
  ChannelStore beta(base, "channels/beta/");
  // One file of each kind: the rollout has to land under channels/beta/, the meta file in the
  // shared folder.
  ASSERT_TRUE(beta.Put("rollout/3.kvtm", "r").has_value());
  ASSERT_TRUE(beta.Put("meta/x.kvtm", "m").has_value());
  EXPECT_EQ(Must(base.Read("channels/beta/rollout/3.kvtm")), "r");
  EXPECT_EQ(Must(base.Read("meta/x.kvtm")), "m");
  EXPECT_EQ(Must(beta.List("rollout")), std::vector<std::string>{"3.kvtm"});
  // The top level must not see beta's rollout, or two channels' numbers would mix in its lists.
  EXPECT_TRUE(Must(base.List("rollout")).empty());
}

TEST_F(LiveOperationsTest, ResolutionFollowsTheStoresChannels) {
  FolderStore store(Path("store"));
  // No release yet: the first channel published is the top level's.
  EXPECT_EQ(Must(ResolveChannel(store, "beta", false)), "");
  // Published with an empty channel name, the release takes the label "stable", and from then on
  // that name resolves to the empty prefix as well.
  ASSERT_TRUE(PublishText("", "one").has_value());
  EXPECT_EQ(Must(TopLevelChannel(store)), "stable");
  EXPECT_EQ(Must(ResolveChannel(store, "stable", false)), "");
  EXPECT_EQ(ErrorText(ResolveChannel(store, "beta", false)), "the store has no channel \"beta\"");
  // Allowing a new channel only yields its prefix; the name still has to be acceptable, as the
  // "../x" case shows.
  EXPECT_EQ(Must(ResolveChannel(store, "beta", true)), "channels/beta/");
  EXPECT_NE(ErrorText(ResolveChannel(store, "../x", true)), "");
  ASSERT_TRUE(PublishText("beta", "two").has_value());
  EXPECT_EQ(Must(ResolveChannel(store, "beta", false)), "channels/beta/");
  // Lists the channels below channels/, so the top level's "stable" is not among them.
  EXPECT_EQ(Must(StoreChannels(store)), std::vector<std::string>{"beta"});
  EXPECT_EQ(Channel("").engine->channel, "stable");
  EXPECT_EQ(Channel("beta").engine->channel, "beta");
}

TEST_F(LiveOperationsTest, ChannelsNumberAndPatchOnlyTheirOwnReleases) {
  // The 64 KiB shared by all texts make them good candidates for patches. That gives the empty
  // patch list of beta's first release its meaning: it is empty because the channel is new, not
  // because the files have nothing in common.
  const std::string big(64 * 1024, 'x');
  ASSERT_TRUE(PublishText("", big + "s1").has_value());
  ASSERT_TRUE(PublishText("", big + "s2").has_value());
  ASSERT_TRUE(PublishText("", big + "s3").has_value());
  const Published beta1 = Must(PublishText("beta", big + "b1"));
  // Stable already stands at v3, yet beta starts at 1.
  EXPECT_EQ(beta1.engine.version, 1u);
  EXPECT_TRUE(beta1.patches.from.empty());  // not from stable's releases
  const Published beta2 = Must(PublishText("beta", big + "b2"));
  EXPECT_EQ(beta2.engine.version, 2u);
  EXPECT_EQ(beta2.patches.from, std::vector<uint32_t>{1});

  FolderStore store(Path("store"));
  std::vector<uint32_t> versions;
  // Beta's v1 and v2 lie in the same meta/ folder and must not show up here. Stable's come newest
  // first, and v1 is not among them.
  for (const Engine& e : Must(EarlierReleases(store, "stable", 4, std::nullopt))) {
    versions.push_back(e.version);
  }
  EXPECT_EQ(versions, (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(Must(FindRelease(store, "beta", 1)).engine.channel, "beta");
  // A v3 does exist in the store, but it is stable's, so the search has to go by channel as well
  // as by number.
  EXPECT_EQ(ErrorText(FindRelease(store, "beta", 3)),
            "the store has no engine targets v3 of channel \"beta\"");
}

TEST_F(LiveOperationsTest, ARolloutFileIsSignedAndNamesTheReleaseAndItsFallback) {
  // The top level needs a release first: in a store without one, "beta" resolves to the top level
  // and its files would not lie under channels/beta/.
  ASSERT_TRUE(PublishText("", "s1").has_value());
  EXPECT_EQ(ErrorText(PublishText("beta", "b0", 50'000)),
            "the first release of a channel goes to every install; publish it without -rollout");
  ASSERT_TRUE(PublishText("beta", "b1").has_value());
  // Taken before b2 is published, because the targets current at this point are what the rollout
  // must name as its fallback.
  const StoreState before = Channel("beta");
  const Published p = Must(PublishText("beta", "b2", 50'000));
  const StoreState st = Channel("beta");
  ASSERT_NE(st.engine->FindComponent(kRolloutMarker), nullptr);

  // The file name carries the engine version, 2, while the rollout inside counts from 1.
  const std::string file = Read("store/channels/beta/" + RolloutPath(p.engine.version));
  const Signed env = Must(ParseSigned(file, Role::kRollout));
  // Rollout files have a role in the envelope but are signed with the engine-targets keys, so that
  // role's threshold is the one to check.
  EXPECT_TRUE(RequireThreshold(env, st.root, Role::kEngineTargets).has_value());
  const Rollout r = Must(ParseRollout(env.body));
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(r.share, 50'000u);
  EXPECT_EQ(r.expires, kNow + 7 * kDay);
  EXPECT_EQ(r.release, st.snapshot->targets);
  EXPECT_EQ(r.fallback, before.snapshot->targets);

  // The marker is never carried over: the next release goes to everyone.
  const Published next = Must(PublishText("beta", "b3"));
  EXPECT_EQ(next.engine.FindComponent(kRolloutMarker), nullptr);
  EXPECT_EQ(next.engine.components.size(), 1u);
}

TEST_F(LiveOperationsTest, RolloutChangesSignTheNextVersionOfTheSameRelease) {
  ASSERT_TRUE(PublishText("", "s1").has_value());
  ASSERT_TRUE(PublishText("beta", "b1").has_value());
  ASSERT_TRUE(PublishText("beta", "b2", 50'000).has_value());
  const Rollout first = Must(ParseRollout(
      Must(ParseSigned(Read("store/channels/beta/rollout/2.kvtm"), Role::kRollout)).body));
  // Run in order on one rollout that begins at 50000, or 5%: raise to 25%, halt, renew, then
  // release to all. The renewal expects 0 only because the step before it left 0, so the rows
  // cannot be reordered freely.
  const struct {
    std::optional<uint32_t> share;
    uint32_t want_share;
  } steps[] = {{250'000, 250'000}, {0, 0}, {std::nullopt, 0}, {kFullShare, kFullShare}};
  // Publishing wrote rollout v1, so the four steps must produce v2 to v5.
  uint32_t version = 1;
  for (const auto& step : steps) {
    const RolloutChanged out = Must(ChangeRollout(Change(step.share)));
    ++version;
    EXPECT_EQ(out.after.version, version);
    EXPECT_EQ(out.after.share, step.want_share);
    // Read back from the same path each time: a change replaces rollout/2.kvtm and adds no new
    // file.
    const Rollout stored = Must(ParseRollout(
        Must(ParseSigned(Read("store/channels/beta/rollout/2.kvtm"), Role::kRollout)).body));
    EXPECT_EQ(stored, out.after);
    EXPECT_EQ(stored.release, first.release);
    EXPECT_EQ(stored.fallback, first.fallback);
  }
  // Share 1 is valid in itself, so this refusal can only come from the stage, and the next one
  // only from the expiry.
  RolloutOptions staged = Change(1);
  staged.target.stage = Path("stage");
  EXPECT_NE(ErrorText(ChangeRollout(staged)), "");
  RolloutOptions long_lived = Change(1);
  // 30 days exceed the usual lifetime that the 7 days of Change keep within; the error must name
  // the option that lifts the limit.
  long_lived.expires = kNow + 30 * kDay;
  EXPECT_NE(ErrorText(ChangeRollout(long_lived)).find("-allow-expiry"), std::string::npos);

  // Published without a rollout, v3 carries no marker, so there is nothing to change any more.
  ASSERT_TRUE(PublishText("beta", "b3").has_value());
  EXPECT_EQ(ErrorText(ChangeRollout(Change(1))), "engine targets v3 are not in a staged rollout");
}

TEST_F(LiveOperationsTest, PromoteAndRevertPublishStoredReleasesAgain) {
  ASSERT_TRUE(PublishText("", "s1").has_value());
  ASSERT_TRUE(PublishText("beta", "b1").has_value());
  // Staged on purpose: b2's engine holds the marker beside "player", which shows below whether
  // promoting leaves the marker behind.
  const Published b2 = Must(PublishText("beta", "b2", 50'000));

  PromoteOptions promote;
  promote.release = Release("stable");
  promote.from = "beta";
  const Republished promoted = Must(Promote(promote));
  const StoreState stable = Channel("");
  // This 2 follows stable's own v1; that beta's release is also v2 is a coincidence of the setup.
  EXPECT_EQ(stable.engine->version, 2u);
  EXPECT_EQ(stable.engine->channel, "stable");
  EXPECT_EQ(stable.engine->build_id, b2.engine.build_id);
  // The same files, already in the store; the rollout stays with beta.
  EXPECT_EQ(stable.engine->components, std::vector<Component>{*b2.engine.FindComponent("player")});
  EXPECT_EQ(promoted.source.version, 2u);

  RevertOptions revert;
  revert.release = Release("beta");
  revert.to = 1;
  const Republished reverted = Must(Revert(revert));
  const StoreState beta = Channel("beta");
  // Current was v2, so v1's content comes back as v3 and clients only move forward.
  EXPECT_EQ(beta.engine->version, 3u);
  // The options leave build_id empty, so the id is taken over from v1.
  EXPECT_EQ(beta.engine->build_id, "build-1");
  FolderStore store(Path("store"));
  EXPECT_EQ(beta.engine->components, Must(FindRelease(store, "beta", 1)).engine.components);
  EXPECT_EQ(reverted.published.patches.from, (std::vector<uint32_t>{2, 1}));

  // The current version itself and one above it are refused alike, which checks both sides of the
  // comparison.
  for (const uint32_t to : {3u, 4u}) {
    revert.to = to;
    EXPECT_EQ(
        ErrorText(Revert(revert)),
        Sprintf("-to %d: not an earlier release than the channel's current engine targets v3", to));
  }
  // The channel is opened without leave to create it, so an unknown name fails before any version
  // is compared.
  revert.release.channel = "gamma";
  revert.to = 1;
  EXPECT_EQ(ErrorText(Revert(revert)), "the store has no channel \"gamma\"");
}

// Whoever can put a file into meta/ must not get it signed by a revert or
// a promote: only a release the engine-targets keys signed is signed again.
TEST_F(LiveOperationsTest, PromoteAndRevertSignAgainOnlyReleasesTheKeysSigned) {
  // No top-level release comes first here, so beta itself takes the top level. That is why
  // "stable" can be a new channel in the promote below.
  ASSERT_TRUE(PublishText("beta", "b1").has_value());
  ASSERT_TRUE(PublishText("beta", "b2").has_value());
  FolderStore store(Path("store"));
  const StoredRelease genuine = Must(FindRelease(store, "beta", 1));
  // Version, channel and the rest are copied from the real v1 and one file hash is changed, so the
  // search by channel and version still finds it.
  Engine forged = genuine.engine;
  forged.components.front().files.front().hash = test::Fill32(0x66);
  // Key(9) holds no role in the store's root, so the file is well formed and signed, but by a key
  // that cannot count towards the threshold.
  const std::string forged_file =
      test::SignedFile(Role::kEngineTargets, Must(forged.Bytes()), {Key(9)});
  // Files in meta/ are named by their own hash, so the forged one cannot take the old name. The
  // genuine file has to go, leaving the forged one as the only v1 of beta.
  ASSERT_TRUE(std::filesystem::remove(Path("store/" + MetaPath(Sha256Sum(genuine.file)))));
  Write("store/" + MetaPath(Sha256Sum(forged_file)), forged_file);

  RevertOptions revert;
  revert.release = Release("beta");
  revert.to = 1;
  const std::string refused = Sprintf(
      "engine targets v1 of channel \"beta\" (%s) are not signed by the engine-targets keys of "
      "any root of the store; nothing signed",
      MetaPath(Sha256Sum(forged_file)));
  // The message carries the forged file's path, which proves that it was found and turned down for
  // its signatures, not simply missed.
  EXPECT_EQ(ErrorText(Revert(revert)), refused);
  PromoteOptions promote;
  promote.release = Release("stable");
  promote.from = "beta";
  // Without a version, Promote would take the current v2, which is properly signed, and would not
  // meet the forged file.
  promote.from_version = 1;
  EXPECT_EQ(ErrorText(Promote(promote)), refused);
  // Neither refusal may leave a new release behind, so beta still stands where the second publish
  // put it.
  EXPECT_EQ(Channel("beta").engine->version, 2u);
}

}  // namespace
}  // namespace kvt::publish
