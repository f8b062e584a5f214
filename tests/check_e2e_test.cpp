// bootstrap check: whether an update is available and what it would
// download, told without installing anything. Every answer is held against
// what the update that follows it really does, and the install folder is
// the same before and after each check but for the trusted metadata.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/hex.h"
#include "crypto/sha256.h"
#include "install/install_layout.h"
#include "testing/release_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The object of the "result {...}" line in err; null when there is none.
Json ResultOf(const std::string& err) {
  const size_t at = err.find("result {");
  if (at == std::string::npos) return Json();
  const size_t end = err.find('\n', at);
  return Json::parse(err.substr(at + 7, end - at - 7), nullptr, false);
}

class UpdateCheckTest : public ReleaseFixture {
 protected:
  // Publishes with kvtstore's extra flags (such as -rollout) before the
  // component.
  void PublishWith(const Files& files, const std::string& build_id,
                   const std::vector<std::string>& extra) {
    const fs::path dir = base_ / ("release-" + std::to_string(++releases_));
    Files all = files;
    all["bin/player.exe"] = player_;
    for (const auto& [rel, content] : all) WriteAll(dir / rel, content);
    std::vector<std::string> args = {
        "publish",   "-store", store_.string(), "-keys", (base_ / "keys").string(),
        "-build-id", build_id};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"player-windows-amd64=" + dir.string(), "-entry", "bin/player.exe"});
    const Ran r = RunBinary(BinaryPath("kvtstore"), args);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
  }

  // Every file and folder of the install but what a check may change: the
  // status file, the lock file and the trusted copies the refresh saves.
  std::map<std::string, std::string> Everything() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(install_)) {
      const std::string rel = fs::relative(e.path(), install_).generic_string();
      if (rel == "launcher" || rel == "launcher/state" || rel == "launcher/status.json" ||
          rel == "launcher/state/bootstrap.lock" || rel.starts_with("launcher/state/roots")) {
        continue;
      }
      if (rel.starts_with("launcher/state/") && rel.find('/', 15) == std::string::npos &&
          rel.ends_with(".kvtm")) {
        continue;
      }
      out[rel] = e.is_regular_file() ? Hex(Sha256Sum(ReadAll(e.path()))) : "dir";
    }
    return out;
  }

  // Runs check and expects it to succeed without changing the install; its
  // result.
  Json Check(Ran* ran = nullptr) {
    const auto before = Everything();
    const Ran r = Bootstrap({"check"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Everything(), before) << r.err;
    EXPECT_EQ(r.err.find("self-update"), std::string::npos) << r.err;
    if (ran) *ran = r;
    const Json result = ResultOf(r.err);
    ExpectValidResult(result);
    return result;
  }

  // Checks a result against the check's schema in docs/status.schema.json.
  void ExpectValidResult(const Json& result) {
    const fs::path file = base_ / ("result-" + std::to_string(++results_) + ".json");
    ASSERT_TRUE(WriteAll(file, result.dump()));
    const std::string source = KVT_SOURCE_DIR;
    const Ran r = RunBinary("/usr/bin/python3",
                            {source + "/tests/validate_json.py",
                             source + "/docs/status.schema.json", "check", file.string()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }
  int results_ = 0;

  // Runs update and expects what check said: the same files fetched, taken
  // locally and patched, and the same bytes.
  void ExpectUpdateDoes(const Json& check) {
    const Ran r = Bootstrap({"update"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json update = ResultOf(r.err);
    ASSERT_TRUE(update.is_object()) << r.err;
    EXPECT_EQ(update["version"], check["version"]);
    EXPECT_EQ(update["buildId"], check["buildId"]);
    EXPECT_EQ(update["upToDate"], !check["updateAvailable"].get<bool>());
    EXPECT_EQ(update["downloadedBytes"], check["downloadBytes"]) << r.err;
    EXPECT_EQ(update["downloaded"], check["downloadFiles"]);
    EXPECT_EQ(update["patched"], check["patched"]);
    if (!update["upToDate"].get<bool>()) EXPECT_EQ(update["reused"], check["reused"]);
  }

  std::string Part(const std::string& content) const {
    return InstallLayout(install_.string()).DownloadPart(Sha256Sum(content));
  }
};

TEST_F(UpdateCheckTest, TellsWhatTheUpdateThenDoes) {
  const std::string big = Incompressible(40000, 1);
  const Files v1 = {{"data/big.bin", big}, {"data/same.txt", "same"}};
  ASSERT_EQ(Publish(v1, "b1").code, 0);

  // Nothing installed: every file is to come.
  ASSERT_EQ(Bootstrap({"status"}).code, 1);  // lays out the install folder
  Ran r;
  Json check = Check(&r);
  ASSERT_TRUE(check.is_object()) << r.err;
  EXPECT_EQ(check["updateAvailable"], true);
  EXPECT_EQ(check["installedVersion"], 0);
  EXPECT_EQ(check["version"], 1);
  EXPECT_EQ(check["buildId"], "b1");
  EXPECT_EQ(check["files"], 3);
  EXPECT_EQ(check["downloadFiles"], 3);
  EXPECT_EQ(check["reused"], 0);
  EXPECT_FALSE(check.contains("heldBack"));
  EXPECT_NE(r.err.find(
                "refresh: verifying signed engine metadata\nplan: comparing 3 files with the local "
                "install\ndone: engine v1 (b1) is available: 3 files to download ("),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(In("game")));
  EXPECT_FALSE(fs::exists(In("cache/downloads")));
  ExpectUpdateDoes(check);

  // Up to date.
  check = Check(&r);
  EXPECT_EQ(check["updateAvailable"], false);
  EXPECT_EQ(check["installedVersion"], 1);
  EXPECT_EQ(check["downloadFiles"], 0);
  EXPECT_EQ(check["downloadBytes"], 0);
  EXPECT_EQ(check["reused"], 3);
  EXPECT_NE(r.err.find("\ndone: engine v1 (b1) is up to date\nresult {"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("plan:"), std::string::npos) << r.err;
  ExpectUpdateDoes(check);

  // A new release: a changed file and a new one come whole, the rest is
  // linked from the installed version.
  const std::string big2 = Incompressible(30000, 2);
  ASSERT_EQ(
      Publish({{"data/big.bin", big2}, {"data/same.txt", "same"}, {"data/new.txt", "new"}}, "b2")
          .code,
      0);
  check = Check(&r);
  EXPECT_EQ(check["updateAvailable"], true);
  EXPECT_EQ(check["installedVersion"], 1);
  EXPECT_EQ(check["version"], 2);
  EXPECT_EQ(check["downloadFiles"], 2);
  EXPECT_EQ(check["downloadBytes"], static_cast<int64_t>(big2.size() + 3));
  EXPECT_EQ(check["reused"], 2);
  EXPECT_EQ(check["patched"], 0);
  EXPECT_NE(
      r.err.find(
          "done: engine v2 (b2) is available: 2 files to download (30003 bytes), 2 in place\n"),
      std::string::npos)
      << r.err;
  ExpectUpdateDoes(check);
}

// What an interrupted update left counts as done: files in its staging
// folder are in place, and a partial download goes on from its length.
TEST_F(UpdateCheckTest, CountsWhatAnInterruptedUpdateLeft) {
  ASSERT_EQ(Publish({{"data/a.bin", Incompressible(1000, 1)}}, "b1").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  const std::string a2 = Incompressible(20000, 2), b2 = Incompressible(50000, 3);
  ASSERT_EQ(Publish({{"data/a.bin", a2}, {"data/b.bin", b2}}, "b2").code, 0);
  ASSERT_TRUE(WriteAll(In("game/2.partial/data/a.bin"), a2));
  ASSERT_TRUE(WriteAll(Part(b2), b2.substr(0, 12345)));
  const Json check = Check();
  EXPECT_EQ(check["downloadFiles"], 1);
  EXPECT_EQ(check["reused"], 2);  // the player, and a.bin in the staging folder
  EXPECT_EQ(check["downloadBytes"], static_cast<int64_t>(b2.size() - 12345));
  ExpectUpdateDoes(check);
}

TEST_F(UpdateCheckTest, CountsPatchesAsTheUpdateDownloadsThem) {
  std::string archive1;
  for (int i = 0; i < 24; ++i) archive1 += Incompressible(64 << 10, 100 + i);
  std::string archive2 = archive1;
  archive2.replace(3 << 16, 64 << 10, Incompressible(64 << 10, 11));
  archive2.insert(9 << 16, Incompressible(64 << 10, 13));
  std::string text1 = Compressible(300000, 't');
  std::string text2 = text1;
  text2.replace(150000, 7, "changed");
  ASSERT_EQ(
      Publish(
          {{"data/archive.pak", archive1}, {"data/readme.txt", text1}, {"data/small.cfg", "a=1"}},
          "b1")
          .code,
      0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  const Ran published = Publish(
      {{"data/archive.pak", archive2}, {"data/readme.txt", text2}, {"data/small.cfg", "a=2"}},
      "b2");
  ASSERT_EQ(published.code, 0) << published.err;
  ASSERT_NE(published.out.find("binary patches from v1: 2 written"), std::string::npos)
      << published.out;

  Ran r;
  const Json check = Check(&r);
  EXPECT_EQ(check["updateAvailable"], true);
  EXPECT_EQ(check["downloadFiles"], 3);
  EXPECT_EQ(check["patched"], 2);
  EXPECT_EQ(check["reused"], 1);
  // The two patches and the small file: a fraction of the archive.
  EXPECT_GT(check["downloadBytes"].get<int64_t>(), 0);
  EXPECT_LT(check["downloadBytes"].get<int64_t>(), static_cast<int64_t>(archive2.size() / 5));
  EXPECT_NE(r.err.find(" 3 files to download ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; 2 of them as patches), 1 in place\n"), std::string::npos) << r.err;
  ExpectUpdateDoes(check);
}

// A staged rollout that leaves this install out: the newest release is not
// available to it, and the check says why.
TEST_F(UpdateCheckTest, ReleaseHeldBackByARolloutIsNotAvailable) {
  PublishWith({{"data/a.txt", "first"}}, "b1", {});
  if (HasFatalFailure()) return;
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  PublishWith({{"data/a.txt", "second"}}, "b2", {"-rollout", "0%"});
  if (HasFatalFailure()) return;
  ASSERT_EQ(Bootstrap({"update"}).code, 0);  // stays on v1 (the device id is made here)
  Ran r;
  const Json check = Check(&r);
  EXPECT_EQ(check["updateAvailable"], false);
  EXPECT_EQ(check["version"], 1);
  EXPECT_EQ(check["installedVersion"], 1);
  EXPECT_EQ(check["heldBack"], "rollout");
  EXPECT_EQ(check["heldVersion"], 2);
  EXPECT_NE(
      r.err.find("done: engine v1 (b1) is up to date; v2 is held back by a staged rollout (0% of "
                 "installs)\n"),
      std::string::npos)
      << r.err;
  const Json status = Json::parse(Read("launcher/status.json"));
  EXPECT_EQ(status["phase"], "done");
  EXPECT_EQ(status["heldBack"], "rollout");
  EXPECT_EQ(status["runExitCode"], 0);
  ExpectUpdateDoes(check);
}

TEST_F(UpdateCheckTest, FailuresEndWithTheUsualCodes) {
  // A folder that is no store: its refresh fails.
  fs::create_directories(base_ / "empty");
  Ran r = RunBinary(BinaryPath("bootstrap"),
                    {"-dir", install_.string(), "-store", (base_ / "empty").string(), "-anchor",
                     (store_ / "root/1.kvtm").string(), "check"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("error: verifying signed engine metadata ERROR "), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("result {"), std::string::npos) << r.err;
  // A store's timestamp that fails its signature.
  ASSERT_EQ(Publish({{"data/a.txt", "a"}}, "b1").code, 0);
  std::string ts = ReadAll(store_ / "timestamp.kvtm");
  ts.back() ^= 1;
  ASSERT_TRUE(WriteAll(store_ / "timestamp.kvtm", ts));
  r = Bootstrap({"check"});
  EXPECT_EQ(r.code, 3) << r.err;
  // Usage errors come before the store.
  r = RunBinary(BinaryPath("bootstrap"), {"-dir", install_.string(), "check"});
  EXPECT_EQ(r.code, 2) << r.err;
  r = RunBinary(BinaryPath("bootstrap"), {"help", "check"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("usage: bootstrap [flags] check\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Exit code 0 whether or not an update is available"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace kvt::test
