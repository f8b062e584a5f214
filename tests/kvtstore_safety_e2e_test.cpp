// kvtstore against mistakes and tampering on the release machine: a stage
// folder edited between staging and signing, versions at the end of their
// range, two publishers started together on one store, and what an
// abandoned stage or a killed publish leaves in the store.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/kvtstore_fixture.h"
#include "testing/run_binary.h"

namespace kvt {
namespace {

using test::BinaryPath;
using test::Ran;
using test::RunBinary;
namespace fs = std::filesystem;

constexpr int64_t kHour = 3600;

class KvtstoreSafetyTest : public test::KvtstoreFixture {
 protected:
  // A store with one release, every role threshold 1 with the demo keys,
  // or with two engine-targets keys (alice and bob) that must both sign.
  void MakeStore(bool two_targets_keys = false) {
    Ok({"demo-keys", "keys"});
    std::vector<std::string> init = {"init", "-store", "store", "-keys", "keys"};
    if (two_targets_keys) {
      Ok({"keygen", "-out", "alice/targets.key"});
      Ok({"keygen", "-out", "bob/targets.key"});
      init.insert(init.end(), {"-targets-keys", "alice/targets.key.pub,bob/targets.key.pub",
                               "-targets-threshold", "2"});
    }
    Ok(init);
    Write("player/bin/player.exe", "p1");
    std::vector<std::string> first = Publish("player");
    if (two_targets_keys) first.insert(first.begin() + 5, {"-targets-keys", "alice/targets.key,bob/targets.key"});
    Ok(first);
  }
  static std::vector<std::string> Publish(const std::string& folder) {
    return {"publish", "-store", "store", "-keys", "keys", "player-windows-amd64=" + folder,
            "-entry", "bin/player.exe"};
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  uint32_t EngineVersion() { return Refresh("store", "state-" + std::to_string(++refreshes_)).value().engine.version; }
  int refreshes_ = 0;
};

// The snapshot and timestamp of a staged release are made from stage.json,
// which nobody signs. An edited plan is shown to the signer and refused:
// a version that skips ahead (up to the last one, after which none could
// follow) or an expiry beyond the role's usual lifetime, unless asked for.
TEST_F(KvtstoreSafetyTest, AnEditedStagePlanIsRefusedBeforeSigning) {
  MakeStore(/*two_targets_keys=*/true);
  struct Case {
    const char* role;   // the plan edited: "snapshot" or "timestamp"
    const char* field;  // "version" or "expires"
    int64_t value;      // a version, or seconds from now
    const char* message;
    const char* allow;  // the flag that lets it through
  } cases[] = {
      {"timestamp", "version", 4294967295, "timestamp v4294967295 skips versions", "-allow-version"},
      {"timestamp", "expires", 89 * 24 * kHour, "beyond the 168 hours", "-allow-expiry"},
      {"snapshot", "version", 7, "snapshot v7 skips versions", "-allow-version"},
      {"snapshot", "expires", 400 * 24 * kHour, "beyond the 2160 hours", "-allow-expiry"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.field);
    fs::remove_all(Path("stage"));
    Write("player/bin/player.exe", "p2 " + std::to_string(++round));
    Ok({"publish", "-store", "store", "-stage", "stage", "-targets-keys", "alice/targets.key",
        "player-windows-amd64=player", "-entry", "bin/player.exe"});
    nlohmann::json plan = nlohmann::json::parse(Read("stage/stage.json"));
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    plan[c.role][c.field] = std::string(c.field) == "expires" ? now + c.value : c.value;
    Write("stage/stage.json", plan.dump());
    // The second engine-targets signature makes the snapshot from the plan.
    Ok({"sign", "-stage", "stage", "-key", "bob/targets.key"});
    const auto stage = Listing("stage");

    // Without a key, sign shows what the stage holds, the plan included.
    const std::string shown = Ok({"sign", "-stage", "stage"});
    EXPECT_NE(shown.find("expires"), std::string::npos) << shown;

    const std::vector<std::string> sign = {"sign", "-stage", "stage", "-key",
                                           "keys/snapshot.key,keys/timestamp.key"};
    const Ran refused = Run(sign);
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(c.allow), std::string::npos) << refused.err;
    EXPECT_EQ(Listing("stage"), stage) << "a refused signature changed the stage";

    // Asked for explicitly, it is signed, each file shown before its
    // signature; the commit refuses it again unless asked the same way.
    std::vector<std::string> allowed = sign;
    allowed.push_back(c.allow);
    const std::string out = Ok(allowed);
    const size_t shown_at = out.find(std::string("to sign: ") + c.role + " v");
    ASSERT_NE(shown_at, std::string::npos) << out;
    EXPECT_LT(shown_at, out.find(std::string("signed ") + c.role + " v")) << out;
    const auto store = Listing("store");
    const Ran commit = Run({"commit", "-stage", "stage", "-store", "store"});
    EXPECT_EQ(commit.code, 1);
    EXPECT_NE(commit.err.find(c.allow), std::string::npos) << commit.err;
    EXPECT_EQ(Listing("store"), store);
  }

  // Committed on purpose, the last timestamp version stops the versions
  // there instead of wrapping round to 0.
  Ok({"commit", "-stage", "stage", "-store", "store", "-allow-version", "-allow-expiry"});
  fs::remove_all(Path("stage"));
  Write("player/bin/player.exe", "p3");
  Ok({"publish", "-store", "store", "-stage", "stage", "-targets-keys", "alice/targets.key",
      "player-windows-amd64=player", "-entry", "bin/player.exe"});
  Ok({"sign", "-stage", "stage", "-key", "bob/targets.key"});
  nlohmann::json plan = nlohmann::json::parse(Read("stage/stage.json"));
  plan["timestamp"]["version"] = 4294967295;
  Write("stage/stage.json", plan.dump());
  Ok({"sign", "-stage", "stage", "-key", "keys/snapshot.key,keys/timestamp.key", "-allow-version"});
  Ok({"commit", "-stage", "stage", "-store", "store", "-allow-version"});
  const Ran renew = Run({"timestamp", "-store", "store", "-keys", "keys"});
  EXPECT_EQ(renew.code, 1);
  EXPECT_NE(renew.err.find("the store's timestamp is at version 4294967295, the highest there is"),
            std::string::npos)
      << renew.err;
}

// Two publishers started together on one store take turns: both releases
// are committed, one after the other, and the store checks.
TEST_F(KvtstoreSafetyTest, TwoPublishersAtOnceBothLand) {
  MakeStore();
  uint32_t version = EngineVersion();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Write("a/bin/player.exe", "a" + std::to_string(round) + std::string(20'000, 'a'));
    Write("b/bin/player.exe", "b" + std::to_string(round) + std::string(20'000, 'b'));
    Ran a, b;
    std::thread ta([&] { a = Run(Publish("a")); });
    std::thread tb([&] { b = Run(Publish("b")); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(b.code, 0) << b.err;
    version += 2;
    ASSERT_EQ(EngineVersion(), version) << a.out << b.out;
    // The index of the committed release is that release's own.
    const auto index =
        nlohmann::json::parse(Read("store/patches/index/" + std::to_string(version) + ".json"));
    EXPECT_EQ(index.value("engineVersion", 0u), version) << index.dump();
  }
  Ok({"check", "-store", "store", "-anchor", "store/root/1.kvtm"});
}

// A staged release puts its objects and patches into the store, but its
// patch index only goes in with the commit: an abandoned stage leaves no
// index of a version that never came.
TEST_F(KvtstoreSafetyTest, ThePatchIndexComesWithTheCommit) {
  MakeStore();
  Write("player/bin/player.exe", "p2");
  Ok({"publish", "-store", "store", "-stage", "stage", "-targets-keys", "keys/targets.key",
      "player-windows-amd64=player", "-entry", "bin/player.exe"});
  EXPECT_FALSE(fs::exists(Path("store/patches/index/2.json")));
  Ok({"sign", "-stage", "stage", "-key", "keys/snapshot.key,keys/timestamp.key"});
  Ok({"commit", "-stage", "stage", "-store", "store"});
  EXPECT_TRUE(fs::exists(Path("store/patches/index/2.json")));
}

// Temporary files that a killed publish left are removed by the next
// change to the store, which says so; store files are not touched.
TEST_F(KvtstoreSafetyTest, LeftoversOfAKilledPublishAreRemoved) {
  MakeStore();
  const auto store = Listing("store");
  Write("store/objects/.incoming-0123456789abcdef-0", "half an object");
  Write("store/patches/ab/.kvt-0123456789abcdef.tmp", "half a patch");
  Write("store/meta/.kvt-fedcba9876543210.tmp", "half a file");
  const std::string out = Ok({"timestamp", "-store", "store", "-keys", "keys"});
  EXPECT_NE(out.find("removed 3 temporary files"), std::string::npos) << out;
  for (const char* left : {"store/objects/.incoming-0123456789abcdef-0",
                           "store/patches/ab/.kvt-0123456789abcdef.tmp",
                           "store/meta/.kvt-fedcba9876543210.tmp"}) {
    EXPECT_FALSE(fs::exists(Path(left))) << left;
  }
  for (const auto& [rel, content] : store) {
    if (rel != "timestamp.kvtm") {
      EXPECT_TRUE(fs::exists(Path("store/" + rel))) << rel;
    }
  }
}

}  // namespace
}  // namespace kvt
