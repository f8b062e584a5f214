// Running a live game from outside, over nginx: a release given to a share
// of installs and halted, raised and reverted with kvtstore; channels side
// by side in one store, switched explicitly, each with its own rollback
// pins; a rollback held through later runs; and what a hostile store or
// mirror can do to each (refused, or bounded by a signed file's lifetime).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/format.h"
#include "release/channel.h"
#include "release/rollout.h"
#include "testing/release_fixture.h"
#include "testing/store_refresh.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class LiveOperationsTest : public ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    if (HasFatalFailure()) return;
    ServeThroughNginx();
  }

  Ran Kvtstore(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, {"-store", store_.string()});
    return RunBinary(BinaryPath("kvtstore"), args, base_.string());
  }
  // A command that changes the store, signed with the fixture's keys.
  void KvtstoreOk(std::vector<std::string> args) const {
    args.insert(args.end(), {"-keys", (base_ / "keys").string()});
    const Ran r = Kvtstore(args);
    ASSERT_EQ(r.code, 0) << args[0] << ": " << r.err << r.out;
  }
  // Publishes the player with files, into channel (empty: the store's top
  // level), with extra flags such as -rollout.
  void PublishTo(const std::string& channel, const Files& files, const std::string& build_id,
                 const std::vector<std::string>& extra = {}) {
    const fs::path dir = base_ / ("release-" + std::to_string(++releases_));
    Files all = files;
    all["bin/player.exe"] = player_;
    for (const auto& [rel, content] : all) WriteAll(dir / rel, content);
    std::vector<std::string> args = {"publish", "-build-id", build_id};
    if (!channel.empty()) args.insert(args.end(), {"-channel", channel});
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-keys", (base_ / "keys").string(),
                             "player-windows-amd64=" + dir.string(), "-entry", "bin/player.exe"});
    const Ran r = Kvtstore(args);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
  }

  // Makes install_ the install folder of a device of its own, with id.
  void UseDevice(const std::string& id) {
    install_ = base_ / "devices" / id;
    WriteAll(install_ / "launcher/state/device_id", id);
  }
  // The installed version, 0 when none.
  uint32_t Installed() const {
    const auto text = TryReadAll(In("launcher/state/current.json"));
    if (!text) return 0;
    return Json::parse(*text).value("version", 0u);
  }
  Json Status() const { return Json::parse(Read("launcher/status.json")); }

  // Keeps a copy of a store file, and puts one back, as a mirror would.
  std::string Take(const std::string& rel) const { return ReadAll(store_ / rel); }
  void Serve(const std::string& rel, const std::string& data) const { WriteAll(store_ / rel, data); }

  // Files of a release: a text big enough to be worth patching, with a
  // mark that tells the releases apart.
  static Files Content(const std::string& mark) {
    std::string text = Compressible(200000, 'r');
    text.replace(100000, mark.size(), mark);
    return {{"data/game.txt", text}, {"data/mark.txt", mark}};
  }
};

// 250 installs meet a release given to 20% of them: exactly those whose
// stable hash falls in the share take it, the rest stay on the release
// before it, and each says so. A halt stops it for installs that had not
// taken it; raising it to every install moves them; a revert then moves
// every install forward to the first release's content, through patches.
TEST_F(LiveOperationsTest, StagedRolloutReachesItsShareThenHaltRaiseAndRevert) {
  if (IsSkipped() || HasFatalFailure()) return;
  PublishTo("", Content("first"), "b1");
  PublishTo("", Content("second"), "b2", {"-rollout", "20%"});

  constexpr int kDevices = 250;
  int took = 0;
  for (int i = 0; i < kDevices; ++i) {
    const std::string id = Sprintf("simulated-device-%d", i);
    UseDevice(id);
    const Ran r = Bootstrap({"update"});
    ASSERT_EQ(r.code, 0) << r.err;
    const bool in_share = RolloutBucket(id, "stable", 2) < 200'000;
    ASSERT_EQ(Installed(), in_share ? 2u : 1u) << id;
    if (in_share) {
      ++took;
      continue;
    }
    const Json st = Status();
    EXPECT_EQ(st.value("heldBack", ""), "rollout") << id;
    EXPECT_EQ(st.value("heldVersion", 0u), 2u);
    EXPECT_EQ(st.value("rolloutShare", ""), "20%");
    EXPECT_NE(r.err.find("v2 is held back by a staged rollout (20% of installs)"), std::string::npos)
        << r.err;
  }
  // 20% of 250 is 50 installs (standard deviation about 6.3).
  EXPECT_GE(took, 35);
  EXPECT_LE(took, 65);

  // A halt: installs that took the release keep it, no other takes it.
  KvtstoreOk({"rollout", "-halt"});
  constexpr int kFollowed = 30;
  std::vector<uint32_t> before;
  for (int i = 0; i < kFollowed; ++i) {
    UseDevice(Sprintf("simulated-device-%d", i));
    before.push_back(Installed());
    ASSERT_EQ(Bootstrap({"update"}).code, 0);
    EXPECT_EQ(Installed(), before.back()) << i;
  }
  UseDevice("simulated-device-new");
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  EXPECT_EQ(Installed(), 1u);

  KvtstoreOk({"rollout", "-share", "100%"});
  for (int i = 0; i < kFollowed; ++i) {
    UseDevice(Sprintf("simulated-device-%d", i));
    ASSERT_EQ(Bootstrap({"update"}).code, 0);
    EXPECT_EQ(Installed(), 2u) << i;
    EXPECT_FALSE(Status().contains("heldBack"));
  }

  // A revert publishes release 1's files as version 3: every install moves
  // forward. One that still keeps release 1 as its previous version takes
  // the text from there; one that took release 2 first patches it.
  KvtstoreOk({"revert", "-to", "1"});
  int patched = 0;
  for (int i = 0; i < kFollowed; ++i) {
    UseDevice(Sprintf("simulated-device-%d", i));
    const bool kept_first = fs::exists(In("game/1"));
    const Ran r = Bootstrap({"update"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Installed(), 3u);
    EXPECT_EQ(Read("game/3/data/mark.txt"), "first");
    EXPECT_EQ(Read("game/3/data/game.txt"), Content("first")["data/game.txt"]);
    if (kept_first) continue;
    EXPECT_NE(r.err.find("1 of them as patches"), std::string::npos) << r.err;
    ++patched;
  }
  EXPECT_GT(patched, 0);
}

// A client that knows nothing of rollouts (the plain trust refresh) still
// reads the store and takes the release, whatever its share.
TEST_F(LiveOperationsTest, AClientThatIgnoresRolloutsTakesTheRelease) {
  if (IsSkipped() || HasFatalFailure()) return;
  PublishTo("", Content("first"), "b1");
  PublishTo("", Content("second"), "b2", {"-rollout", "0%"});
  const auto trusted = RefreshStoreFolder(store_.string(), (base_ / "plain-state").string(),
                                          ReadAll(store_ / "root/1.kvtm"));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().text();
  EXPECT_EQ(trusted->engine.version, 2u);
  const Component* player = trusted->engine.FindComponent("player-windows-amd64");
  ASSERT_NE(player, nullptr);
  EXPECT_NE(player->Find("data/mark.txt"), nullptr);
}

// What a hostile store or mirror can do to a rollout: replay an older
// share (refused once a newer one was seen), delete the rollout file
// (nothing is pushed ahead: the update fails and the install stays),
// serve another release's rollout file or one signed by other keys
// (refused).
TEST_F(LiveOperationsTest, HostileRolloutFilesAreRefusedOrBounded) {
  if (IsSkipped() || HasFatalFailure()) return;
  PublishTo("", Content("first"), "b1");
  PublishTo("", Content("second"), "b2", {"-rollout", "10%"});
  const std::string ten_percent = Take(RolloutPath(2));
  KvtstoreOk({"rollout", "-halt"});

  // An install inside the 10% that first runs after the halt, and so stays
  // on release 1; the 10% file replayed to it is older than what it saw.
  std::string inside;
  for (int i = 0; inside.empty(); ++i) {
    const std::string id = Sprintf("simulated-device-%d", i);
    if (RolloutBucket(id, "stable", 2) < 100'000) inside = id;
  }
  UseDevice(inside);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  ASSERT_EQ(Installed(), 1u);
  const auto listing = Listing();

  const std::string current = Take(RolloutPath(2));
  Serve(RolloutPath(2), ten_percent);
  Ran r = Bootstrap({"update"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("rollback rejected: rollout version 1 is older than trusted 2"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Listing(), listing);

  // A fresh install outside the share, with the rollout file gone.
  fs::remove(store_ / RolloutPath(2));
  UseDevice(inside + "-fresh");
  r = Bootstrap({"update"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("the store has no rollout/2.kvtm for engine targets v2"), std::string::npos)
      << r.err;
  EXPECT_EQ(Installed(), 0u);
  Serve(RolloutPath(2), current);

  // Release 3's rollout file served as release 2's.
  PublishTo("", Content("third"), "b3", {"-rollout", "100%"});
  const std::string third = Take(RolloutPath(3));
  Serve(RolloutPath(3), current);
  r = Bootstrap({"update"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("HashMismatch: rollout v2 is for another release than engine targets v3"),
            std::string::npos)
      << r.err;

  // A rollout file of another store, signed by keys this store never named.
  const fs::path other = base_ / "other-store";
  ASSERT_EQ(RunBinary(BinaryPath("kvtstore"), {"demo-keys", (base_ / "other-keys").string()}).code, 0);
  ASSERT_EQ(RunBinary(BinaryPath("kvtstore"), {"init", "-store", other.string(), "-keys",
                                              (base_ / "other-keys").string()})
                .code,
            0);
  for (const char* mark : {"o1", "o2", "o3"}) {
    const fs::path dir = base_ / ("other-" + std::string(mark));
    WriteAll(dir / "bin/player.exe", player_);
    const std::vector<std::string> flags =
        std::string(mark) == "o3" ? std::vector<std::string>{"-rollout", "100%"}
                                  : std::vector<std::string>{};
    std::vector<std::string> args = {"publish", "-store", other.string(), "-keys",
                                     (base_ / "other-keys").string(), "-build-id", mark};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), {"player-windows-amd64=" + dir.string(), "-entry", "bin/player.exe"});
    ASSERT_EQ(RunBinary(BinaryPath("kvtstore"), args).code, 0) << mark;
  }
  Serve(RolloutPath(3), ReadAll(other / RolloutPath(3)));
  r = Bootstrap({"update"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("BadSignature: rollout metadata has 0 valid engine-targets signatures"),
            std::string::npos)
      << r.err;

  Serve(RolloutPath(3), third);
  r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Installed(), 3u);
}

// Channels in one store: an install follows the one it is told, switches
// only when asked, may then go to a lower version of the other channel,
// and keeps each channel's rollback pins, so neither a mirror serving one
// channel's files for another nor switching back and forth brings an old
// release back. A release promoted from beta to stable needs no build
// folder.
TEST_F(LiveOperationsTest, ChannelsKeepTheirOwnPinsAndSwitchOnlyWhenAsked) {
  if (IsSkipped() || HasFatalFailure()) return;
  PublishTo("", Content("stable-1"), "s1");
  PublishTo("", Content("stable-2"), "s2");
  const std::string stable_v2_timestamp = Take("timestamp.kvtm");
  for (const char* b : {"beta-1", "beta-2", "beta-3"}) PublishTo("beta", Content(b), b);
  ASSERT_TRUE(fs::exists(store_ / ChannelPrefix("beta") / "timestamp.kvtm"));

  UseDevice("switcher");
  Ran r = Bootstrap({"-channel", "beta", "update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Installed(), 3u);
  EXPECT_EQ(Read("game/3/data/mark.txt"), "beta-3");
  EXPECT_EQ(Status().value("channel", ""), "beta");

  // The flag is for one run; `channel` records the choice for the runs
  // after it.
  r = Bootstrap({"channel", "beta"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Installed(), 3u);

  // Asked for: from beta v3 down to stable v2.
  r = Bootstrap({"channel", "stable"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Installed(), 2u);
  EXPECT_EQ(Read("game/2/data/mark.txt"), "stable-2");
  EXPECT_NE(Bootstrap({"channel"}).out.find("stable"), std::string::npos);

  // A mirror serving beta's timestamp where stable's belongs.
  const auto listing = Listing();
  const std::string beta_timestamp = Take(ChannelPrefix("beta") + "timestamp.kvtm");
  Serve("timestamp.kvtm", beta_timestamp);
  r = Bootstrap({"update"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("are for channel \"beta\", not \"stable\""), std::string::npos) << r.err;
  EXPECT_EQ(Listing(), listing);
  Serve("timestamp.kvtm", stable_v2_timestamp);

  // Stable moves on to v3; after a trip to beta and back, a mirror still
  // serving stable v2 is a rollback.
  PublishTo("", Content("stable-3"), "s3");
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  EXPECT_EQ(Installed(), 3u);
  EXPECT_EQ(Read("game/3/data/mark.txt"), "stable-3");
  ASSERT_EQ(Bootstrap({"channel", "beta"}).code, 0);
  EXPECT_EQ(Read("game/3/data/mark.txt"), "beta-3");
  const std::string stable_v3_timestamp = Take("timestamp.kvtm");
  Serve("timestamp.kvtm", stable_v2_timestamp);
  r = Bootstrap({"channel", "stable"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("rollback rejected: timestamp"), std::string::npos) << r.err;
  Serve("timestamp.kvtm", stable_v3_timestamp);

  // beta v3 promoted to stable becomes stable v4, from the store alone.
  for (int i = 1; i <= releases_; ++i) fs::remove_all(base_ / ("release-" + std::to_string(i)));
  KvtstoreOk({"promote", "-from", "beta", "-to", "stable"});
  r = Bootstrap({"channel", "stable"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Installed(), 4u);
  EXPECT_EQ(Read("game/4/data/mark.txt"), "beta-3");
  EXPECT_EQ(Kvtstore({"check", "-anchor", (store_ / "root/1.kvtm").string(), "-channel", "beta"}).code,
            0);
}

// A rollback with -hold stays through later runs until a release newer than
// the one it left is published; without -hold the next update brings the
// signed release back, as always.
TEST_F(LiveOperationsTest, AHeldRollbackSurvivesRunsUntilANewerRelease) {
  if (IsSkipped() || HasFatalFailure()) return;
  PublishTo("", Content("first"), "b1");
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  PublishTo("", Content("second"), "b2");
  ASSERT_EQ(Bootstrap({"update"}).code, 0);

  ASSERT_EQ(Bootstrap({"rollback"}).code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  EXPECT_EQ(Installed(), 2u);

  Ran r = Bootstrap({"-hold", "rollback"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Installed(), 1u);
  for (int i = 0; i < 2; ++i) {
    r = Bootstrap({"run"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Installed(), 1u);
    EXPECT_NE(r.err.find("v2 is held back: rolled back with -hold from v2"), std::string::npos)
        << r.err;
  }
  const Json st = Status();
  EXPECT_EQ(st.value("heldBack", ""), "hold");
  EXPECT_EQ(st.value("heldVersion", 0u), 2u);
  EXPECT_NE(Bootstrap({"status"}).out.find("hold"), std::string::npos);
  // A held install still verifies against the metadata it came from.
  EXPECT_EQ(Bootstrap({"verify"}).code, 0);

  PublishTo("", Content("third"), "b3");
  r = Bootstrap({"run"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Installed(), 3u);
  EXPECT_FALSE(fs::exists(In("launcher/state/hold.json")));
}

}  // namespace
}  // namespace kvt::test
