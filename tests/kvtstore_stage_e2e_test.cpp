// A release staged for signatures held apart, as release engineers pass it
// on: kvtstore publish -stage leaves every file of the store as it was
// (objects and patches wait in the stage), kvtstore sign does not read
// them, and only kvtstore commit changes the store, after which the real
// bootstrapper installs the release from it. An abandoned stage is
// discarded without a trace in the store.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/hex.h"
#include "crypto/sha256.h"
#include "testing/release_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

class KvtstoreStageTest : public ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    if (HasFatalFailure()) return;
    files_ = {{"data/big.bin", Incompressible(200'000, 1)},
              {"data/text.txt", Compressible(9000, 't')}};
    const Ran r = Publish(files_, "b1");
    ASSERT_EQ(r.code, 0) << r.err;
    const Ran installed = Bootstrap({"update"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    // Release 2: a patch of big.bin pays, text.txt is new.
    files_["data/big.bin"].replace(5000, 6, "change");
    files_["data/text.txt"] = Compressible(9000, 'u');
    WriteAll(base_ / "release-2/bin/player.exe", player_);
    fs::permissions(base_ / "release-2/bin/player.exe", fs::perms::owner_exec,
                    fs::perm_options::add);
    for (const auto& [rel, content] : files_) WriteAll(base_ / "release-2" / rel, content);
  }

  Ran Kvtstore(const std::vector<std::string>& args) const {
    return RunBinary(BinaryPath("kvtstore"), args, base_.string());
  }
  std::string Ok(const std::vector<std::string>& args) const {
    const Ran r = Kvtstore(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err << r.out;
    return r.out;
  }
  // Stages release 2 in stage/, its engine targets signed.
  std::string StageRelease() const {
    return Ok({"publish", "-store", "store", "-stage", "stage", "-targets-keys", "keys/targets.key",
               "-build-id", "b2", "player-windows-amd64=release-2", "-entry", "bin/player.exe"});
  }

  // Every file of the store (the lock file too) with the SHA-256 of its
  // bytes, and its folders.
  std::map<std::string, std::string> StoreFiles() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(store_)) {
      const std::string rel = fs::relative(e.path(), store_).string();
      out[rel] = e.is_regular_file() ? Hex(Sha256Sum(ReadAll(e.path()))) : "folder";
    }
    return out;
  }

  Files files_;
};

TEST_F(KvtstoreStageTest, AStagedReleaseChangesTheStoreOnlyWhenCommitted) {
  const auto before = StoreFiles();
  const std::string staged = StageRelease();
  EXPECT_NE(staged.find("2 objects kept in stage/pending for the commit"), std::string::npos)
      << staged;
  EXPECT_NE(staged.find("1 kept in the stage"), std::string::npos) << staged;
  EXPECT_NE(staged.find("staged in stage (the store is unchanged)"), std::string::npos) << staged;
  EXPECT_EQ(StoreFiles(), before);

  // The online keys sign on a machine that never sees the objects: the
  // stage's metadata alone is signed.
  fs::rename(base_ / "stage/pending", base_ / "pending-elsewhere");
  const Ran sign =
      Kvtstore({"sign", "-stage", "stage", "-key", "keys/snapshot.key,keys/timestamp.key"});
  fs::rename(base_ / "pending-elsewhere", base_ / "stage/pending");
  EXPECT_EQ(sign.code, 0) << sign.err;
  EXPECT_NE(sign.out.find("complete: kvtstore commit"), std::string::npos) << sign.out;
  EXPECT_EQ(StoreFiles(), before);

  // Not installed before the commit, installed after it.
  Ran r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("done: engine v1 (b1) is up to date"), std::string::npos) << r.err;
  const std::string commit = Ok({"commit", "-stage", "stage", "-store", "store"});
  EXPECT_NE(commit.find("took 2 objects and 1 patches from stage/pending into the store"),
            std::string::npos)
      << commit;
  EXPECT_NE(commit.find("wrote timestamp.kvtm"), std::string::npos) << commit;
  EXPECT_FALSE(fs::exists(base_ / "stage"));
  const std::string check = Ok({"check", "-store", "store", "-anchor", "store/root/1.kvtm"});
  EXPECT_NE(check.find("patches: 1 checked, 0 failed"), std::string::npos) << check;
  r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("done: engine v2 (b2) installed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"patched\":1,"), std::string::npos) << r.err;
  for (const auto& [rel, content] : files_) EXPECT_EQ(Read("game/2/" + rel), content) << rel;
}

TEST_F(KvtstoreStageTest, ADiscardedStageLeavesTheStoreAsItWas) {
  const auto before = StoreFiles();
  StageRelease();
  Ok({"sign", "-stage", "stage", "-key", "keys/snapshot.key,keys/timestamp.key"});
  // A folder that is not a stage is never removed.
  WriteAll(base_ / "notes/pending/keep.txt", "mine");
  const Ran refused = Kvtstore({"stage", "-discard", "notes"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("notes is not a stage"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadAll(base_ / "notes/pending/keep.txt"), "mine");
  EXPECT_EQ(Kvtstore({"stage"}).code, 2);

  const std::string out = Ok({"stage", "-discard", "stage"});
  EXPECT_NE(out.find("discarded the stage in stage: 8 staged files and 3 objects and patches that "
                     "waited for a commit removed; no store was changed"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(base_ / "stage"));
  EXPECT_EQ(StoreFiles(), before);
  Ok({"check", "-store", "store", "-anchor", "store/root/1.kvtm"});
  const Ran r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("done: engine v1 (b1) is up to date"), std::string::npos) << r.err;

  // The same release staged again, from scratch, commits.
  StageRelease();
  Ok({"sign", "-stage", "stage", "-key", "keys/snapshot.key,keys/timestamp.key"});
  Ok({"commit", "-stage", "stage", "-store", "store"});
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  EXPECT_EQ(Read("game/2/data/big.bin"), files_["data/big.bin"]);
}

}  // namespace
}  // namespace kvt::test
