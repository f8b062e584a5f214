// kvtstore running a live game: a store with a stable and a beta channel, a
// beta release given to 5% of installs and raised, halted and renewed,
// promoted to stable, and beta reverted to an earlier release, with
// kvtstore check passing on every channel after each step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "testing/kvtstore_fixture.h"

namespace kvt {
namespace {

class KvtstoreLiveTest : public test::KvtstoreFixture {
 protected:
  // Publishes player/ with content as its one data file into channel
  // ("" for the top level), then extra flags.
  std::string Publish(const std::string& channel, const std::string& content,
                      std::vector<std::string> extra = {}) {
    Write("player/bin/player.exe", "#!/bin/sh\necho player\n");
    Write("player/data/words.txt", content);
    std::vector<std::string> args = {"publish", "-store", "store", "-keys", "keys"};
    if (!channel.empty()) args.insert(args.end(), {"-channel", channel});
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"player-windows-amd64=player", "-entry", "bin/player.exe"});
    return Ok(args);
  }

  // kvtstore check of channel, expected to pass; its report.
  std::string Check(const std::string& channel) {
    return Ok({"check", "-store", "store", "-anchor", "store/root/1.kvtm", "-channel", channel});
  }

  void CheckAll() {
    for (const char* channel : {"stable", "beta"}) {
      SCOPED_TRACE(channel);
      Check(channel);
    }
  }

  bool Exists(const std::string& rel) const { return platform::FileExists(Path(rel)); }

  std::string Live(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"-store", "store", "-keys", "keys"});
    return Ok(args);
  }
};

TEST_F(KvtstoreLiveTest, StableAndBetaWithARolloutPromoteAndRevert) {
  Ok({"demo-keys", "keys"});
  Ok({"init", "-store", "store", "-keys", "keys"});
  Publish("", std::string(20000, 's'));
  Publish("beta", std::string(20000, 'a'));
  EXPECT_TRUE(Exists("store/channels/beta/timestamp.kvtm"));
  CheckAll();

  // The first release of a channel cannot be staged.
  const test::Ran first =
      Run({"publish", "-store", "store", "-keys", "keys", "-channel", "gamma", "-rollout", "5%",
           "player-windows-amd64=player", "-entry", "bin/player.exe"});
  EXPECT_EQ(first.code, 1);
  EXPECT_NE(first.err.find("publish it without -rollout"), std::string::npos) << first.err;

  const std::string out = Publish("beta", std::string(20000, 'b'), {"-rollout", "5%"});
  EXPECT_NE(out.find("staged rollout: 5% of installs (rollout v1)"), std::string::npos) << out;
  EXPECT_TRUE(Exists("store/channels/beta/rollout/2.kvtm"));
  EXPECT_NE(Check("beta").find("rollout v1 (5% of installs)"), std::string::npos);

  const struct {
    std::vector<std::string> args;
    std::string said;
  } steps[] = {
      {{"rollout", "-channel", "beta", "-share", "25%"},
       "rollout of engine targets v2 (build-2) in channel \"beta\": 25% of installs (was 5%), "
       "rollout v2, expires "},
      {{"rollout", "-channel", "beta", "-halt"}, "0% of installs (was 25%), rollout v3"},
      {{"rollout", "-channel", "beta", "-renew", "-expires", "100h"},
       "0% of installs (was 0%), rollout v4"},
  };
  for (const auto& step : steps) {
    EXPECT_NE(Live(step.args).find(step.said), std::string::npos) << step.args[2];
  }
  EXPECT_NE(Check("beta").find("rollout v4 (0% of installs)"), std::string::npos);
  CheckAll();

  EXPECT_NE(Live({"promote", "-from", "beta", "-to", "stable"})
                .find("promoted engine targets v2 (build-2) of channel \"beta\" as engine "
                      "targets v2 (build-2) of channel \"stable\""),
            std::string::npos);
  EXPECT_NE(Live({"revert", "-channel", "beta", "-to", "1"})
                .find("reverted to engine targets v1 (build-1) of channel \"beta\" as engine "
                      "targets v3 (build-1) of channel \"beta\""),
            std::string::npos);
  // The halted rollout ended with the release it governed.
  const test::Ran gone =
      Run({"rollout", "-store", "store", "-keys", "keys", "-channel", "beta", "-share", "50%"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_NE(gone.err.find("engine targets v3 are not in a staged rollout"), std::string::npos);
  CheckAll();
  const test::Ran none =
      Run({"check", "-store", "store", "-anchor", "store/root/1.kvtm", "-channel", "gamma"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("the store has no channel \"gamma\""), std::string::npos);
}

TEST_F(KvtstoreLiveTest, AStagedRolloutIsSignedAndCommittedIntoItsChannel) {
  Ok({"demo-keys", "keys"});
  Ok({"init", "-store", "store", "-keys", "keys"});
  Publish("", "stable one");
  Publish("beta", "beta one");
  Write("player/data/words.txt", "beta two");
  Ok({"publish", "-store", "store", "-channel", "beta", "-rollout", "10%", "-stage", "stage",
      "-targets-keys", "keys/targets.key", "player-windows-amd64=player", "-entry",
      "bin/player.exe"});
  Ok({"sign", "-stage", "stage", "-key", "keys/snapshot.key,keys/timestamp.key", "-yes"});
  const std::string out = Ok({"commit", "-stage", "stage", "-store", "store"});
  EXPECT_NE(out.find("wrote channels/beta/rollout/2.kvtm\nwrote channels/beta/timestamp.kvtm"),
            std::string::npos)
      << out;
  EXPECT_NE(Check("beta").find("rollout v1 (10% of installs)"), std::string::npos);
  Check("stable");

  // A new root with other timestamp keys: every channel's timestamp needs
  // renewing, and the note says so.
  Ok({"keygen", "-out", "keys/timestamp2.key"});
  const std::string rotated = Ok({"rotate-root", "-store", "store", "-sign", "keys/root.key",
                                  "-timestamp-keys", "keys/timestamp2.key.pub"});
  EXPECT_NE(rotated.find("the store has channels (beta)"), std::string::npos) << rotated;
  Ok({"timestamp", "-store", "store", "-timestamp-keys", "keys/timestamp2.key"});
  Ok({"timestamp", "-store", "store", "-channel", "beta", "-timestamp-keys",
      "keys/timestamp2.key"});
  Check("stable");
  Check("beta");
}

}  // namespace
}  // namespace kvt
