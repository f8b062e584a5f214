// kvtstore as release engineers use it around a publish: the guard rails
// that refuse a change clients could not follow (before anything is
// written), dry runs, and thresholds met by keys held apart, signing a
// staged release or root one key at a time. Stores are checked with the
// bootstrapper's own refresh.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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

class KvtstorePublishTest : public test::KvtstoreFixture {
 protected:
  // A store with one release of a player and a bootstrapper, all roles
  // threshold 1 with the demo keys.
  void MakeStore() {
    Ok({"demo-keys", "keys"});
    Ok({"init", "-store", "store", "-keys", "keys"});
    Write("player/bin/player.exe", "#!/bin/sh\necho player\n");
    Write("player/data/words.txt", std::string(2000, 'w'));
    Write("boot/bootstrap.exe", "a bootstrapper");
    Ok({"publish", "-store", "store", "-keys", "keys", "player-windows-amd64=player", "-entry",
        "bin/player.exe", "bootstrap-windows-amd64=boot", "-entry", "bootstrap.exe"});
  }
  std::vector<std::string> Publish(std::vector<std::string> extra, const char* folder = "player") {
    std::vector<std::string> args = {"publish", "-store", "store", "-keys", "keys"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(std::string("player-windows-amd64=") + folder);
    args.push_back("-entry");
    args.push_back("bin/player.exe");
    return args;
  }
};

TEST_F(KvtstorePublishTest, GuardRailsRefuseBeforeWritingAnything) {
  MakeStore();
  Write("player/data/words.txt", std::string(3000, 'v'));  // a real change
  Write("clash/bin/player.exe", "p");
  Write("clash/A", "a file");
  Write("clash/a/b", "a file below a folder of the same name, ignoring case");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"older version", Publish({"-version", "1"}), "version 1 is not above the store's current 1"},
      {"past expiry", Publish({"-expires", "-1h"}), "which is not in the future"},
      {"timestamp outlives release", Publish({"-expires", "48h", "-timestamp-expires", "72h"}),
       "before this timestamp would"},
      {"entry dropped",
       {"publish", "-store", "store", "-keys", "keys", "player-windows-amd64=player"},
       "had the entry \"bin/player.exe\""},
      {"file and folder clash", Publish({}, "clash"), "needs a folder where file \"A\" lies"},
      {"drop unknown", Publish({"-drop", "nothing-here"}), "the current release has no such"},
      {"timestamp in the past",
       {"timestamp", "-store", "store", "-keys", "keys", "-expires", "-1h"},
       "not in the future"},
      {"timestamp outlives snapshot",
       {"timestamp", "-store", "store", "-keys", "keys", "-expires", "9000h"},
       "publish a new release"},
      {"root expiry past",
       {"rotate-root", "-store", "store", "-sign", "keys/root.key", "-expires", "-1s"},
       "not in the future"},
  };
  const auto before = Listing("store");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = Run(c.args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Listing("store"), before);
  }
  // The same content again is named as such; -allow-unchanged publishes.
  Ok(Publish({}));
  const auto published = Listing("store");
  const Ran same = Run(Publish({}));
  EXPECT_EQ(same.code, 1);
  EXPECT_NE(same.err.find("nothing changed since engine targets v2"), std::string::npos)
      << same.err;
  EXPECT_EQ(Listing("store"), published);
  Ok(Publish({"-allow-unchanged"}));
  EXPECT_EQ(Refresh("store", "state").value().engine.version, 3u);
}

// Engine targets over the 8 MiB clients accept: 8,000 files whose paths
// are near the 1,024-byte limit make about 8.5 MB of metadata.
TEST_F(KvtstorePublishTest, EngineTargetsTooLargeForClientsAreRefused) {
  MakeStore();
  const std::string folders =
      std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') + "/";
  fs::create_directories(Path("big/" + folders));
  Write("big/bin/player.exe", "p");
  for (int i = 0; i < 8000; ++i) {
    const std::string name = std::to_string(i) + std::string(220, 'n');
    std::FILE* f = std::fopen(Path("big/" + folders + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const auto before = Listing("store");
  const Ran r = Run(Publish({}, "big"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("above the 8388608 bytes clients accept"), std::string::npos) << r.err;
  EXPECT_EQ(Listing("store"), before);
}

TEST_F(KvtstorePublishTest, ComponentsNotGivenAreKeptUnlessDropped) {
  MakeStore();
  Write("player/data/words.txt", std::string(3000, 'v'));
  const std::string out = Ok(Publish({}));
  EXPECT_NE(out.find("kept from the current release: bootstrap-windows-amd64"), std::string::npos)
      << out;
  Trusted t = Refresh("store", "state").value();
  ASSERT_EQ(t.engine.components.size(), 2u);
  EXPECT_EQ(t.engine.components[1].name, "bootstrap-windows-amd64");
  EXPECT_EQ(t.engine.components[1].files[0].size, 14u);

  Ok(Publish({"-drop", "bootstrap-windows-amd64"}));
  t = Refresh("store", "state").value();
  ASSERT_EQ(t.engine.components.size(), 1u);
  EXPECT_EQ(t.engine.components[0].name, "player-windows-amd64");
}

TEST_F(KvtstorePublishTest, DryRunsWriteNothing) {
  MakeStore();
  Write("player/data/new.txt", "new");
  const auto before = Listing("store");
  const std::string out = Ok(Publish({"-dry-run"}));
  EXPECT_NE(out.find("engine targets v2"), std::string::npos) << out;
  EXPECT_NE(out.find("1 objects would be written, 2 already present"), std::string::npos) << out;
  EXPECT_NE(out.find("dry run: nothing written"), std::string::npos) << out;
  // Without keys a dry run checks all but the signatures.
  Ok({"publish", "-store", "store", "-dry-run", "player-windows-amd64=player", "-entry",
      "bin/player.exe"});
  Ok({"timestamp", "-store", "store", "-keys", "keys", "-dry-run"});
  Ok({"keygen", "-out", "new/root.key"});
  Ok({"rotate-root", "-store", "store", "-sign", "keys/root.key,new/root.key", "-root-keys",
      "new/root.key", "-dry-run"});
  EXPECT_EQ(Listing("store"), before);
}

// Over a folder whose four files the store holds from an earlier release
// (not the current one), a dry run counts what the publish then writes:
// nothing new, objects or patches.
TEST_F(KvtstorePublishTest, ADryRunOverFilesTheStoreHoldsCountsWhatThePublishWrites) {
  MakeStore();
  Write("four/bin/player.exe", "#!/bin/sh\necho four\n");
  Write("four/data/a.txt", std::string(6000, 'a'));
  Write("four/data/b.txt", std::string(7000, 'b'));
  Write("four/data/c.txt", "c");
  Ok(Publish({}, "four"));
  Ok(Publish({}, "player"));  // the current release is another one again
  const auto before = Listing("store");
  const std::string dry = Ok(Publish({"-dry-run"}, "four"));
  EXPECT_NE(dry.find("0 objects would be written, 4 already present"), std::string::npos) << dry;
  EXPECT_NE(dry.find(": 0 would be written,"), std::string::npos) << dry;
  EXPECT_EQ(Listing("store"), before);
  const std::string real = Ok(Publish({}, "four"));
  EXPECT_NE(real.find("0 objects written, 4 already present"), std::string::npos) << real;
  EXPECT_NE(real.find(": 0 written,"), std::string::npos) << real;
  for (const auto& [rel, digest] : Listing("store")) {
    if (rel.starts_with("objects/") || rel.starts_with("patches/")) {
      EXPECT_TRUE(before.contains(rel) || rel.starts_with("patches/index/")) << rel;
    }
  }
}

// A link in a component folder to the store's own signing key is refused,
// naming it, and nothing is written: the key is never published.
TEST_F(KvtstorePublishTest, ALinkOutOfTheComponentFolderIsRefused) {
  MakeStore();
  fs::create_symlink(fs::absolute(Path("keys/targets.key")), Path("player/data/targets.key"));
  const auto before = Listing("store");
  const Ran r = Run(Publish({}));
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(r.err,
            "kvtstore: component player-windows-amd64: file \"data/targets.key\" links outside the "
            "component folder (" + fs::canonical(Path("keys/targets.key")).string() + ")\n");
  EXPECT_EQ(Listing("store"), before);
}

// Two people, two machines: each holds one of two engine-targets keys; the
// online snapshot and timestamp keys sign last, and only a commit writes
// into the store.
TEST_F(KvtstorePublishTest, ThresholdTwoPublishWithKeysHeldApart) {
  Ok({"demo-keys", "keys"});
  Ok({"keygen", "-out", "alice/targets.key"});
  Ok({"keygen", "-out", "bob/targets.key"});
  Ok({"init", "-store", "store", "-keys", "keys", "-targets-keys",
      "alice/targets.key.pub,bob/targets.key.pub", "-targets-threshold", "2"});
  Write("player/bin/player.exe", "p1");
  const std::vector<std::string> component = {"player-windows-amd64=player", "-entry",
                                              "bin/player.exe"};
  // One key alone cannot publish directly; the message points at staging.
  std::vector<std::string> direct = {"publish", "-store", "store", "-keys", "keys",
                                     "-targets-keys", "alice/targets.key"};
  direct.insert(direct.end(), component.begin(), component.end());
  const Ran refused = Run(direct);
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("requires 2 valid engine-targets signatures, but 1"),
            std::string::npos)
      << refused.err;

  std::vector<std::string> staged = {"publish", "-store", "store", "-stage", "stage",
                                     "-targets-keys", "alice/targets.key"};
  staged.insert(staged.end(), component.begin(), component.end());
  const std::string out = Ok(staged);
  EXPECT_NE(out.find("engine targets v1: 1 of 2 engine-targets signatures"), std::string::npos)
      << out;
  const auto before = Listing("store");
  EXPECT_EQ(before.count("timestamp.kvtm"), 0u);
  const Ran early = Run({"commit", "-stage", "stage", "-store", "store"});
  EXPECT_EQ(early.code, 1);
  EXPECT_NE(early.err.find("still needs signatures"), std::string::npos) << early.err;

  EXPECT_NE(Ok({"sign", "-stage", "stage", "-key", "bob/targets.key"})
                .find("snapshot v1: 0 of 1 snapshot signatures"),
            std::string::npos);
  // A key that may sign nothing still pending is refused.
  EXPECT_EQ(Run({"sign", "-stage", "stage", "-key", "bob/targets.key"}).code, 1);
  Ok({"sign", "-stage", "stage", "-key", "keys/snapshot.key,keys/timestamp.key"});
  EXPECT_EQ(Listing("store"), before);
  Ok({"commit", "-stage", "stage", "-store", "store"});
  EXPECT_FALSE(fs::exists(Path("stage/stage.json")));
  const Trusted t = Refresh("store", "state").value();
  EXPECT_EQ(t.engine.version, 1u);
  EXPECT_EQ(t.engine.components[0].files[0].path, "bin/player.exe");
}

// -keys DIR reads DIR/<role>.key. A key file missing from it is explained:
// how the folder names key files and the flag for others, and for a role
// that needs several signatures, staging; with -stage, -keys DIR signs
// with the keys it has.
TEST_F(KvtstorePublishTest, KeyFilesMissingFromTheKeysFolderAreExplained) {
  Ok({"demo-keys", "keys"});
  Ok({"keygen", "-out", "alice/targets.key"});
  Ok({"keygen", "-out", "bob/targets.key"});
  Ok({"demo-keys", "named"});
  fs::rename(Path("named/root.key"), Path("named/root-alice.key"));
  const Ran init = Run({"init", "-store", "store", "-keys", "named"});
  EXPECT_EQ(init.code, 1);
  EXPECT_NE(init.err.find("key named/root.key: no such file"), std::string::npos) << init.err;
  EXPECT_NE(init.err.find("-keys named reads one key file per role, named <role>.key (root.key, "
                          "timestamp.key, snapshot.key, targets.key"),
            std::string::npos)
      << init.err;
  EXPECT_NE(init.err.find("give key files of other names with -root-keys LIST"), std::string::npos)
      << init.err;
  EXPECT_FALSE(fs::exists(Path("store")));

  Ok({"init", "-store", "store", "-keys", "keys", "-targets-keys",
      "alice/targets.key.pub,bob/targets.key.pub", "-targets-threshold", "2"});
  fs::remove(Path("keys/targets.key"));
  Write("player/bin/player.exe", "p1");
  const auto before = Listing("store");
  const Ran publish = Run(Publish({}));
  EXPECT_EQ(publish.code, 1);
  EXPECT_EQ(publish.err,
            "kvtstore: private key: open keys/targets.key: no such file or directory; the "
            "engine-targets role needs 2 signatures, by keys that several people hold: stage the "
            "change with -stage DIR instead, then each key holder adds a signature with kvtstore "
            "sign -stage DIR -key FILE, and kvtstore commit writes it\n");
  fs::remove(Path("keys/timestamp.key"));
  const Ran renew = Run({"timestamp", "-store", "store", "-keys", "keys"});
  EXPECT_EQ(renew.code, 1);
  EXPECT_NE(renew.err.find("give key files of other names with -timestamp-keys LIST; with keys "
                           "held by several people, stage the change with -stage DIR"),
            std::string::npos)
      << renew.err;
  EXPECT_EQ(Listing("store"), before);

  // As the message says: staged with the keys at hand, the store unchanged.
  const std::string staged = Ok(Publish({"-stage", "stage"}));
  EXPECT_NE(staged.find("engine targets v1: 0 of 2 engine-targets signatures"), std::string::npos)
      << staged;
  EXPECT_EQ(Listing("store"), before);
}

// A root rotation ceremony: the new root needs the old root key and both
// new root keys (threshold 2), each signing in a command of its own.
TEST_F(KvtstorePublishTest, RootRotationSignedOneKeyAtATime) {
  Ok({"demo-keys", "keys"});
  Ok({"init", "-store", "store", "-keys", "keys"});
  Write("player/bin/player.exe", "p1");
  Ok(Publish({}));
  Ok({"keygen", "-out", "carol/root.key"});
  Ok({"keygen", "-out", "dave/root.key"});
  Ok({"rotate-root", "-store", "store", "-stage", "ceremony", "-root-keys",
      "carol/root.key.pub,dave/root.key.pub", "-root-threshold", "2"});
  const auto before = Listing("store");
  Ok({"sign", "-stage", "ceremony", "-key", "keys/root.key"});
  const std::string status = Ok({"sign", "-stage", "ceremony", "-key", "carol/root.key"});
  EXPECT_NE(status.find("1 of 1 root signatures of root v1's keys, 1 of 2 root signatures of its "
                        "own keys"),
            std::string::npos)
      << status;
  EXPECT_EQ(Run({"commit", "-stage", "ceremony", "-store", "store"}).code, 1);
  EXPECT_EQ(Listing("store"), before);
  Ok({"sign", "-stage", "ceremony", "-key", "dave/root.key"});
  Ok({"commit", "-stage", "ceremony", "-store", "store"});
  const Trusted t = Refresh("store", "state").value();
  EXPECT_EQ(t.root.version, 2u);
  EXPECT_EQ(t.root.roles.at(Role::kRoot).threshold, 2);
  EXPECT_EQ(t.engine.version, 1u);
}

// Under an expired root clients refuse everything: nothing is published
// under it until a rotation gives the store a root in force.
TEST_F(KvtstorePublishTest, NothingIsPublishedUnderAnExpiredRoot) {
  Ok({"demo-keys", "keys"});
  Ok({"init", "-store", "store", "-keys", "keys", "-expires", "1s"});
  Write("player/bin/player.exe", "p1");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto before = Listing("store");
  const Ran r = Run(Publish({}));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("root v1 expired at"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("run kvtstore rotate-root first"), std::string::npos) << r.err;
  EXPECT_EQ(Listing("store"), before);
  Ok({"rotate-root", "-store", "store", "-sign", "keys/root.key"});
  Ok(Publish({}));
}

// After new engine-targets keys, the current release is signed by keys the
// root no longer lists: publishing the same files again is then a change.
TEST_F(KvtstorePublishTest, SameFilesAfterAKeyRotationAreANewRelease) {
  MakeStore();
  Ok({"keygen", "-out", "new/targets.key"});
  Ok({"rotate-root", "-store", "store", "-sign", "keys/root.key", "-targets-keys",
      "new/targets.key.pub"});
  EXPECT_FALSE(Refresh("store", "stale").has_value());
  Ok(Publish({"-targets-keys", "new/targets.key"}));
  EXPECT_EQ(Refresh("store", "state").value().engine.version, 2u);
}

// A new store whose root role needs two keys from the start.
TEST_F(KvtstorePublishTest, FirstRootSignedOneKeyAtATime) {
  Ok({"demo-keys", "keys"});
  Ok({"keygen", "-out", "carol/root.key"});
  Ok({"keygen", "-out", "dave/root.key"});
  Ok({"init", "-store", "store", "-keys", "keys", "-stage", "anchor", "-root-keys",
      "carol/root.key.pub,dave/root.key.pub", "-root-threshold", "2"});
  EXPECT_FALSE(fs::exists(Path("store/root/1.kvtm")));
  Ok({"sign", "-stage", "anchor", "-key", "carol/root.key"});
  EXPECT_EQ(Run({"commit", "-stage", "anchor", "-store", "store"}).code, 1);
  Ok({"sign", "-stage", "anchor", "-key", "dave/root.key"});
  Ok({"commit", "-stage", "anchor", "-store", "store"});
  Write("player/bin/player.exe", "p1");
  Ok(Publish({}));
  EXPECT_EQ(Refresh("store", "state").value().root.roles.at(Role::kRoot).threshold, 2);
}

}  // namespace
}  // namespace kvt
