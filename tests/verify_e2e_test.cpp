// bootstrap verify, repair and rollback on a real install.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "testing/release_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

// The phase lines of a run's standard error, "phase: message", in order.
std::vector<std::string> Phases(const std::string& err) {
  std::vector<std::string> out;
  // With multiline, ^ matches at the start of each line of the text, so a phase word inside a
  // message is not picked up. An "error: " line is not in the list and leaves no entry.
  const std::regex line("^(refresh|plan|download|swap|verify|repair|done): ", std::regex::multiline);
  // The iterator refers to both err and line, so both must outlive the loop; a default-constructed
  // iterator marks the end.
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Each test starts with v1 (build b1) published and installed in game/1. The tests damage that
// folder or publish further versions on top of it.
class VerifyTest : public ReleaseFixture {
 protected:
  // A failed ASSERT here is fatal in SetUp, so googletest skips the test body instead of running
  // it on a half-made install.
  void SetUp() override {
    ReleaseFixture::SetUp();
    // The sizes 5000, 8000 and 2 reappear in the expected messages. The release also holds
    // bin/player.exe, which is why these three entries are reported as 4 files.
    v1_ = {{"a.txt", Compressible(5000, 'a')}, {"b/c.bin", Incompressible(8000, 3)}, {"z.bin", "zz"}};
    ASSERT_EQ(Publish(v1_, "b1").code, 0);
    ASSERT_EQ(Bootstrap({"update"}).code, 0);
  }
  // Returns what the status command prints about the run before it, so call it right after the run
  // of interest. Its exit code is not checked here.
  std::string Status() {
    const Ran r = Bootstrap({"status"});
    return r.out;
  }
  // The signed content of v1. Tests copy it to build v2 and compare repaired files with it.
  Files v1_;
};

TEST_F(VerifyTest, VerifyListsDamageSortedAndExitsOne) {
  Ran r = Bootstrap({"verify"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("verified 4 files of engine v1 in game/1: 0 bad \\(\\d+\\.\\ds\\)\n")))
      << r.out;

  // Three kinds of damage, made in the order z, b/c, a, while the report must list them as a, b/c,
  // z.
  fs::remove(In("game/1/z.bin"));
  std::string c = v1_["b/c.bin"];
  // Flipping one bit keeps the size at 8000, so only the hash can tell the file apart.
  c[10] ^= 1;
  WriteAll(In("game/1/b/c.bin"), c);
  // Dropping the first byte leaves 4999 of 5000 bytes, which is reported as a size difference and
  // not as a hash mismatch.
  WriteAll(In("game/1/a.txt"), v1_["a.txt"].substr(1));
  r = Bootstrap({"verify"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("BAD a.txt \\(size 4999, signed 5000\\)\n"
                                                 "BAD b/c.bin \\(hash mismatch\\)\n"
                                                 "BAD z.bin \\(missing\\)\n"
                                                 "verified 4 files of engine v1 in game/1: 3 bad \\(\\d+\\.\\ds\\)\n")))
      << r.out;
  EXPECT_NE(Status().find("\"phase\":\"done\",\"message\":\"3 bad files\""), std::string::npos);
}

TEST_F(VerifyTest, VerifyWithNothingInstalledFails) {
  // The version folder stays on disk; without the state file the install still counts as absent.
  fs::remove(In("launcher/state/current.json"));
  const Ran r = Bootstrap({"verify"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("ERROR nothing is installed\n"), std::string::npos) << r.err;
  EXPECT_NE(Status().find("\"phase\":\"error\""), std::string::npos);
}

TEST_F(VerifyTest, RepairFetchesDamagedFilesAndSeparatesHardLinks) {
  // A second version shares b/c.bin with the first through a hard link.
  Files v2 = v1_;
  v2["a.txt"] = "two";
  ASSERT_EQ(Publish(v2, "b2").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  struct stat s1 {}, s2 {};
  ASSERT_EQ(::stat(In("game/1/b/c.bin").c_str(), &s1), 0);
  ASSERT_EQ(::stat(In("game/2/b/c.bin").c_str(), &s2), 0);
  // A precondition for the rest of the test: without a shared inode, the later check for a new one
  // would prove nothing about separating links.
  ASSERT_EQ(s1.st_ino, s2.st_ino);

  Ran r = Bootstrap({"repair"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("\"upToDate\":true"), std::string::npos);
  EXPECT_NE(r.err.find("done: all 4 files of engine v2 verified\n"), std::string::npos) << r.err;

  // A file changed in place through its link is repaired by a new file; the
  // old version's copy keeps its own (here damaged) data and is not touched.
  std::string c = v1_["b/c.bin"];
  c[0] ^= 1;
  {
    // Opening for both in and out does not truncate or replace the file, so the write goes through
    // the shared inode and damages game/1 as well. The enclosing block closes the stream, which
    // flushes it before repair runs.
    std::fstream f(In("game/2/b/c.bin"), std::ios::in | std::ios::out | std::ios::binary);
    f << c;
  }
  ASSERT_EQ(::stat(In("game/1/b/c.bin").c_str(), &s1), 0);
  ASSERT_EQ(::stat(In("game/2/b/c.bin").c_str(), &s2), 0);
  r = Bootstrap({"repair"});
  ASSERT_EQ(r.code, 0) << r.err;
  // No plan, download or swap phase: the installed version is the newest, so repair replaces
  // single files inside game/2 instead of building a version folder.
  EXPECT_EQ(Phases(r.err), (std::vector<std::string>{"refresh", "verify", "repair", "done"})) << r.err;
  EXPECT_EQ(r.out, "REPAIRED b/c.bin (hash mismatch)\n");
  struct stat after {};
  ASSERT_EQ(::stat(In("game/2/b/c.bin").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, s2.st_ino);
  // Comparing inside EXPECT_TRUE keeps a failure from printing 8000 binary bytes.
  EXPECT_TRUE(Read("game/2/b/c.bin") == v1_["b/c.bin"]);
  EXPECT_TRUE(Read("game/1/b/c.bin") == c);  // not touched by the repair

  fs::remove(In("game/2/z.bin"));
  fs::remove(In("game/2/b/c.bin"));
  WriteAll(In("game/2/b/c.bin"), "damaged");
  // Cuts "two" to one byte, hence size 1 against signed 3 below; "damaged" likewise gives size 7
  // against 8000.
  fs::resize_file(In("game/2/a.txt"), 1);
  r = Bootstrap({"repair"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "REPAIRED a.txt (size 1, signed 3)\n"
            "REPAIRED b/c.bin (size 7, signed 8000)\n"
            "REPAIRED z.bin (missing)\n");
  EXPECT_NE(r.err.find("\"downloaded\":3,"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"repaired\":3,"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("done: repaired 3 of 4 files\n"), std::string::npos) << r.err;
  EXPECT_EQ(Read("game/2/a.txt"), "two");
  EXPECT_EQ(Read("game/2/z.bin"), "zz");
  EXPECT_EQ(Bootstrap({"verify"}).code, 0);
}

TEST_F(VerifyTest, RollbackSwapsVersionsAndRepairUpdatesBack) {
  Files v2 = v1_;
  v2["a.txt"] = "two";
  ASSERT_EQ(Publish(v2, "b2").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  const std::string start = Read("launcher/state/current.json");
  // Blanks each installedAt value in the text, so that two states can be compared apart from their
  // times.
  const auto without_time = [](std::string s) {
    return std::regex_replace(s, std::regex("\"installedAt\": \"[^\"]*\""), "");
  };

  // No store, no anchor needed: a broken anchor does not matter.
  Ran r = RunBinary(BinaryPath("bootstrap"), {"-dir", install_.string(), "-anchor", "/nonexistent", "rollback"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("done: rolled back to engine v1 (game/1)\n"), std::string::npos) << r.err;
  const std::string rolled = Read("launcher/state/current.json");
  EXPECT_NE(rolled.find("\"version\": 1,\n  \"buildId\": \"b1\",\n  \"dir\": \"game/1\""), std::string::npos);
  // The first rollback made v2 the previous version, so a second one leads back to v2 and the
  // state must equal the starting one except for its times.
  r = Bootstrap({"rollback"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(without_time(Read("launcher/state/current.json")), without_time(start));

  // After a rollback, verify compares the old folder with the newer list and
  // repair brings the signed version back.
  ASSERT_EQ(Bootstrap({"rollback"}).code, 0);
  r = Bootstrap({"verify"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("BAD a.txt (size 5000, signed 3)\n"), std::string::npos) << r.out;
  r = Bootstrap({"repair"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("\"version\":2}"), std::string::npos) << r.err;
  // One refresh serves both the version check and the update.
  EXPECT_EQ(Phases(r.err), (std::vector<std::string>{"refresh", "plan", "download", "swap", "done"})) << r.err;
  EXPECT_NE(Read("launcher/state/current.json").find("\"dir\": \"game/2\""), std::string::npos);
}

TEST_F(VerifyTest, AnOlderInstallIsToldApartFromDamage) {
  Files v2 = v1_;
  v2["a.txt"] = "two";
  // Grows z.bin from 2 to 3 bytes, so exactly two of the four files differ between v1 and v2.
  v2["z.bin"] = "zzz";
  ASSERT_EQ(Publish(v2, "b2").code, 0);
  const std::string differ =
      "BAD a.txt \\(size 5000, signed 3\\)\n"
      "BAD z.bin \\(size 2, signed 3\\)\n"
      "verified 4 files of engine v1 in game/1: 2 bad \\(\\d+\\.\\ds\\)\n"
      "engine v1 is installed, not the newest signed version v2: the files above differ from v2, "
      "which does not make them damaged\n"
      "run `bootstrap update` to install v2 \\(`bootstrap repair` does the same\\)\n";
  // Each way of being left on v1 while the store is at v2, one after the
  // other; every v1 file stays intact throughout.
  const struct {
    const char* name;
    std::function<void()> leave_on_v1;
  } cases[] = {
      {"v2 published, not yet installed", [] {}},
      {"an update stopped before its swap",
       [&] { WriteAll(In("game/2.partial/a.txt"), "two"); }},
      {"rolled back from v2",
       [&] {
         ASSERT_EQ(Bootstrap({"update"}).code, 0);
         ASSERT_EQ(Bootstrap({"rollback"}).code, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.leave_on_v1();
    const Ran r = Bootstrap({"verify"});
    // Verify exits with 1 although no v1 file is damaged; only the wording of the report and the
    // status tells the two situations apart.
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(differ))) << r.out;
    EXPECT_NE(Status().find("\"phase\":\"done\",\"message\":\"2 files differ from the newest signed version v2\""),
              std::string::npos)
        << Status();
  }

  // repair says that it updates, and does.
  Ran r = Bootstrap({"repair"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("engine v1 is installed, not the newest signed version v2: updating to v2 instead of "
                       "repairing file by file\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(Read("launcher/state/current.json").find("\"dir\": \"game/2\""), std::string::npos);
  r = Bootstrap({"verify"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.find("newest signed"), std::string::npos) << r.out;

  // A newer release with the same files: nothing differs, and the line
  // still says which version is installed.
  ASSERT_EQ(Publish(v2, "b3").code, 0);
  r = Bootstrap({"verify"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("verified 4 files of engine v2 in game/2: 0 bad \\(\\d+\\.\\ds\\)\n"
                        "engine v2 is installed, not the newest signed version v3, whose files it matches; "
                        "run `bootstrap update` to install v3 \\(`bootstrap repair` does the same\\)\n")))
      << r.out;
  EXPECT_NE(Status().find("\"phase\":\"done\",\"message\":\"all files verified\""), std::string::npos);
}

TEST_F(VerifyTest, RollbackRefusals) {
  const std::string before = Read("launcher/state/current.json");
  Ran r = Bootstrap({"rollback"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("ERROR no previous version is kept\n"), std::string::npos) << r.err;
  // A refused rollback must leave the state file byte for byte as it was.
  EXPECT_EQ(Read("launcher/state/current.json"), before);

  Files v2 = v1_;
  v2["a.txt"] = "two";
  ASSERT_EQ(Publish(v2, "b2").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  const std::string second = Read("launcher/state/current.json");
  // The state still names game/1 as the previous version, so the refusal has to come from looking
  // at the folder itself.
  fs::remove_all(In("game/1"));
  r = Bootstrap({"rollback"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("ERROR previous version game/1 is incomplete\n"), std::string::npos) << r.err;
  EXPECT_EQ(Read("launcher/state/current.json"), second);
}

}  // namespace
}  // namespace kvt::test
