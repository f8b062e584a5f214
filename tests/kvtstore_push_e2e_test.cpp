// kvtstore push end to end, against a real S3-compatible server that checks
// the signature of every request (a one-node Ceph RADOS Gateway,
// scripts/s3-server.sh): releases, timestamp renewals and root rotations
// pushed, then installed from the bucket over HTTP by the real
// bootstrapper; the Cache-Control each kind of file is served with; a
// wrong secret refused; pushes killed part-way leave a bucket that serves
// the old release or the new one. The server takes seconds to start, so
// the tests of this binary share one, each under a prefix of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/hex.h"
#include "crypto/sha256.h"
#include "testing/files.h"
#include "testing/release_fixture.h"
#include "testing/run_binary.h"
#include "testing/s3_server.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

using test::BinaryPath;
using test::Files;
using test::Ran;
using test::ReadAll;
using test::RunBinary;
using test::S3Server;
namespace fs = std::filesystem;

constexpr const char* kBucket = "engine";

// 20 KB of data and the same with 100 bytes changed: a release that
// changes it gets a patch.
std::string DataFile(int version) {
  std::string s = test::Incompressible(20'000, 1);
  if (version > 1) {
    for (int i = 0; i < 100; ++i) s[5'000 + i] = static_cast<char>(version * 7 + i);
  }
  return s;
}

Files Release(int version) {
  return {{"data/a.bin", DataFile(version)}, {"data/b.txt", test::Compressible(30'000, 'b')}};
}

class PushTest : public test::ReleaseFixture {
 protected:
  static void SetUpTestSuite() {
    if (!S3Server::Available()) return;
    shared_work = std::make_unique<test::TempDir>("s3");
    shared_server = std::make_unique<S3Server>(shared_work->Path());
    if (!shared_server->Start({kBucket}, &start_error)) shared_server.reset();
  }
  static void TearDownTestSuite() {
    shared_server.reset();
    shared_work.reset();
  }

  void SetUp() override {
    if (!S3Server::Available()) GTEST_SKIP() << "no RADOS Gateway (scripts/setup.sh installs it)";
    ASSERT_NE(shared_server, nullptr) << start_error;
    ReleaseFixture::SetUp();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = std::string("t/") + info->name();
  }

  std::map<std::string, std::string> Credentials(const std::string& secret = "") const {
    return {{"AWS_ACCESS_KEY_ID", shared_server->AccessKey()},
            {"AWS_SECRET_ACCESS_KEY", secret.empty() ? shared_server->SecretKey() : secret}};
  }

  // kvtstore with the server's credentials in its environment.
  Ran Kvtstore(const std::vector<std::string>& args,
               std::map<std::string, std::string> env = {}) const {
    for (const auto& [k, v] : Credentials()) env.emplace(k, v);
    return RunBinary(BinaryPath("kvtstore"), args, base_.string(), env);
  }

  // The push flags for the bucket under prefix.
  std::vector<std::string> To(const std::string& flag, const std::string& prefix) const {
    return {flag, std::string("s3://") + kBucket + "/" + prefix, "-endpoint",
            shared_server->Endpoint()};
  }
  Ran Push(const fs::path& store, const std::string& prefix,
           std::map<std::string, std::string> env = {}) const {
    std::vector<std::string> args = {"push", "-store", store.string()};
    for (const std::string& a : To("-to", prefix)) args.push_back(a);
    return Kvtstore(args, std::move(env));
  }
  // A command that changes the store, then pushes it.
  Ran AndPush(std::vector<std::string> args) const {
    for (const std::string& a : To("-push", prefix_)) args.push_back(a);
    return Kvtstore(args);
  }

  // Where clients read the store under prefix.
  std::string URL(const std::string& prefix) const {
    return shared_server->Endpoint() + "/" + kBucket + "/" + prefix + "/";
  }

  // A fresh install (or an update of dir) from the bucket under prefix.
  Ran Install(const fs::path& dir, const std::string& prefix) const {
    return RunBinary(BinaryPath("bootstrap"),
                     {"-dir", dir.string(), "-store", URL(prefix), "-anchor",
                      (store_ / "root/1.kvtm").string(), "update"});
  }

  // The build id an install's current.json names.
  static std::string InstalledBuild(const fs::path& dir) {
    const auto doc =
        nlohmann::json::parse(ReadAll(dir / "launcher/state/current.json"), nullptr, false);
    return doc.is_object() && doc.contains("buildId") ? doc["buildId"].get<std::string>() : "";
  }

  // The version of a trusted metadata file an install keeps.
  int64_t TrustedVersion(const fs::path& file) const {
    const Ran r = RunBinary(BinaryPath("kvtstore"), {"inspect", file.string()});
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    return doc.is_object() && doc.contains("version") ? doc["version"].get<int64_t>() : -1;
  }

  Ran Check(const std::string& prefix) const {
    return RunBinary(BinaryPath("kvtstore"), {"check", "-store", URL(prefix), "-anchor",
                                              (store_ / "root/1.kvtm").string()});
  }

  // The keys the bucket holds under prefix, read as an anonymous client
  // lists them.
  std::set<std::string> Keys(const std::string& prefix) const {
    const Ran r = RunBinary("/usr/bin/curl", {"-sS", shared_server->Endpoint() + "/" + kBucket +
                                                         "?list-type=2&prefix=" + prefix + "/"});
    std::set<std::string> keys;
    const std::regex key("<Key>([^<]*)</Key>");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), key);
         it != std::sregex_iterator(); ++it) {
      keys.insert((*it)[1].str().substr(prefix.size() + 1));
    }
    return keys;
  }

  // The Cache-Control header of a GET of rel under prefix.
  std::string CacheControlOf(const std::string& prefix, const std::string& rel) const {
    const Ran r =
        RunBinary("/usr/bin/curl", {"-sS", "-o", "/dev/null", "-D", "-", URL(prefix) + rel});
    std::smatch m;
    const std::regex header("\ncache-control: *([^\r\n]*)", std::regex::icase);
    return std::regex_search(r.out, m, header) ? m[1].str() : "(none: " + r.out + ")";
  }

  static inline std::unique_ptr<test::TempDir> shared_work;
  static inline std::unique_ptr<S3Server> shared_server;
  static inline std::string start_error;
  std::string prefix_;
};

TEST_F(PushTest, PushedReleasesInstallFromTheBucketAndAPushSendsOnlyWhatIsNew) {
  ASSERT_EQ(Publish(Release(1), "b1").code, 0);
  // Neither the lock nor a temporary file, nor a stray file, is a store's.
  ASSERT_TRUE(test::WriteAll(store_ / "objects/.incoming-1234", "half an object"));
  ASSERT_TRUE(test::WriteAll(store_ / "notes.txt", "mine"));
  Ran r = Push(store_, prefix_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("^uploaded 3 objects \\([0-9.]+ KB\\), 2 metadata files, root/1.kvtm, "
                        "timestamp.kvtm to s3://engine/t/\\w+\n")))
      << r.out;
  EXPECT_NE(r.out.find("note: left out 1 file that no store holds: notes.txt\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("checked " + URL(prefix_) +
                       " as clients read it: timestamp v1, engine "
                       "targets v1 (b1), 3 of 3 objects read back, 0 failed\n"),
            std::string::npos)
      << r.out;
  const std::set<std::string> first = Keys(prefix_);
  EXPECT_EQ(first.size(), 7u);
  for (const std::string& k : first) {
    EXPECT_EQ(k.find("/."), std::string::npos) << k;
    EXPECT_NE(k, "notes.txt");
  }
  ASSERT_EQ(Install(install_, prefix_).code, 0);
  EXPECT_EQ(InstalledBuild(install_), "b1");

  // Nothing new: nothing sent.
  r = Push(store_, prefix_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("s3://engine/" + prefix_ + " already holds every file of " +
                       store_.string() + " (3 objects, timestamp v1)\n"),
            std::string::npos)
      << r.out;

  // The second release changes one file: one object, its patch and the
  // release's metadata go up; the rest is there.
  ASSERT_EQ(Publish(Release(2), "b2").code, 0);
  r = Push(store_, prefix_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^uploaded 1 object \\([0-9.]+ KB\\), 1 patch "
                                                  "\\([0-9.]+ (bytes|KB)\\), 3 metadata files, "
                                                  "timestamp.kvtm to s3://engine/t/\\w+; 3 "
                                                  "objects already there\n")))
      << r.out;
  r = Install(install_, prefix_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(InstalledBuild(install_), "b2");
  EXPECT_NE(r.err.find("patched\":1"), std::string::npos) << r.err;
}

TEST_F(PushTest, EveryKindOfFileIsServedWithItsCacheControl) {
  ASSERT_EQ(Publish(Release(1), "b1").code, 0);
  ASSERT_EQ(Publish(Release(2), "b2").code, 0);
  // A channel of its own, its second release in a staged rollout.
  const std::string keys = (base_ / "keys").string();
  Ran r = Kvtstore({"publish", "-store", store_.string(), "-keys", keys, "-channel", "beta",
                    "-build-id", "beta1", "player-windows-amd64=" + (base_ / "release-1").string(),
                    "-entry", "bin/player.exe"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Kvtstore({"publish", "-store", store_.string(), "-keys", keys, "-channel", "beta", "-rollout",
                "50%", "-build-id", "beta2",
                "player-windows-amd64=" + (base_ / "release-2").string(), "-entry",
                "bin/player.exe"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Push(store_, prefix_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("checked " + URL(prefix_) + " (channel beta) as clients read it"),
            std::string::npos)
      << r.out;

  // Every key, by what it is.
  const std::vector<std::pair<std::regex, std::string>> kinds = {
      {std::regex("objects/[0-9a-f]{2}/[0-9a-f]{64}"), "public, max-age=31536000, immutable"},
      {std::regex("patches/[0-9a-f]{2}/[0-9a-f]{64}-[0-9a-f]{64}"),
       "public, max-age=31536000, immutable"},
      {std::regex("meta/[0-9a-f]{64}\\.kvtm"), "public, max-age=31536000, immutable"},
      {std::regex("root/[0-9]+\\.kvtm"), "public, max-age=31536000, immutable"},
      {std::regex("(channels/beta/)?patches/index/[0-9]+\\.json"), "max-age=300"},
      {std::regex("channels/beta/rollout/[0-9]+\\.kvtm"), "no-cache"},
      {std::regex("(channels/beta/)?timestamp\\.kvtm"), "no-cache"},
  };
  std::vector<int> found(kinds.size(), 0);
  for (const std::string& key : Keys(prefix_)) {
    SCOPED_TRACE(key);
    size_t i = 0;
    while (i < kinds.size() && !std::regex_match(key, kinds[i].first)) ++i;
    ASSERT_LT(i, kinds.size()) << "not a store file";
    ++found[i];
    EXPECT_EQ(CacheControlOf(prefix_, key), kinds[i].second);
  }
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_GT(found[i], 0) << "kind " << i;
  // Both channels install from the bucket.
  r = Install(install_, prefix_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(InstalledBuild(install_), "b2");
}

TEST_F(PushTest, TimestampPushRenewsWhatClientsSee) {
  ASSERT_EQ(Publish(Release(1), "b1").code, 0);
  ASSERT_EQ(Push(store_, prefix_).code, 0);
  ASSERT_EQ(Install(install_, prefix_).code, 0);
  const fs::path trusted = install_ / "launcher/state/timestamp.kvtm";
  EXPECT_EQ(TrustedVersion(trusted), 1);

  const Ran r = AndPush({"timestamp", "-store", store_.string(), "-keys", (base_ / "keys").string(),
                         "-expires", "72h"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("committed timestamp v2 into the store\nuploaded timestamp.kvtm to s3://"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(Install(install_, prefix_).code, 0);
  EXPECT_EQ(TrustedVersion(trusted), 2);

  // -push goes with a change made in the store only.
  const Ran staged =
      AndPush({"timestamp", "-store", store_.string(), "-stage", (base_ / "stage").string()});
  EXPECT_EQ(staged.code, 2);
  EXPECT_NE(staged.err.find("-push uploads a change made in the store: not with -stage or "
                            "-dry-run"),
            std::string::npos)
      << staged.err;
}

TEST_F(PushTest, ClientsFollowARootRotationPushedWithItsTimestamp) {
  ASSERT_EQ(Publish(Release(1), "b1").code, 0);
  ASSERT_EQ(Push(store_, prefix_).code, 0);
  ASSERT_EQ(Install(install_, prefix_).code, 0);
  const std::string keys = (base_ / "keys").string();
  const std::string next = (base_ / "next").string();

  // A new root key, pushed with the rotation itself.
  ASSERT_EQ(Kvtstore({"keygen", "-out", next + "/root.key"}).code, 0);
  Ran r = AndPush({"rotate-root", "-store", store_.string(), "-sign",
                   keys + "/root.key," + next + "/root.key", "-root-keys", next + "/root.key.pub"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("uploaded root/2.kvtm to s3://"), std::string::npos) << r.out;
  ASSERT_EQ(Install(install_, prefix_).code, 0);
  EXPECT_EQ(TrustedVersion(install_ / "launcher/state/roots/2.kvtm"), 2);

  // New timestamp keys: the root and the timestamp signed with them go up
  // back to back, from the renewal's push.
  ASSERT_EQ(Kvtstore({"keygen", "-out", next + "/timestamp.key"}).code, 0);
  r = Kvtstore({"rotate-root", "-store", store_.string(), "-sign", next + "/root.key",
                "-timestamp-keys", next + "/timestamp.key.pub"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = AndPush({"timestamp", "-store", store_.string(), "-timestamp-keys", next + "/timestamp.key"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("uploaded root/3.kvtm, timestamp.kvtm to s3://"), std::string::npos)
      << r.out;
  r = Install(install_, prefix_);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(TrustedVersion(install_ / "launcher/state/roots/3.kvtm"), 3);
  EXPECT_EQ(TrustedVersion(install_ / "launcher/state/timestamp.kvtm"), 2);
  const fs::path fresh = base_ / "fresh";
  ASSERT_EQ(Install(fresh, prefix_).code, 0);
  EXPECT_EQ(InstalledBuild(fresh), "b1");
}

TEST_F(PushTest, TheServerRefusesAWrongSecretKeyAndNothingIsUploaded) {
  ASSERT_EQ(Publish(Release(1), "b1").code, 0);
  const Ran r = Push(store_, prefix_, Credentials("not-the-secret"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "kvtstore: push: list s3://engine/" + prefix_ +
                       ": 403 Forbidden: SignatureDoesNotMatch (the server signs the request "
                       "otherwise: check the secret key of access key " +
                       shared_server->AccessKey() + ", from the environment)\n");
  EXPECT_EQ(r.err.find("not-the-secret"), std::string::npos);
  EXPECT_TRUE(Keys(prefix_).empty());

  // A dry run lists the bucket and sends nothing either.
  const Ran dry = Kvtstore({"push", "-store", store_.string(), "-dry-run", "-to",
                            "s3://engine/" + prefix_, "-endpoint", shared_server->Endpoint()});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("dry run: would upload 3 objects")) << dry.out;
  EXPECT_TRUE(Keys(prefix_).empty());
}

// The check after the upload reads what clients read: a public URL that
// does not serve the store fails the push.
TEST_F(PushTest, APushFailsWhenThePublicURLDoesNotServeTheStore) {
  ASSERT_EQ(Publish(Release(1), "b1").code, 0);
  std::vector<std::string> args = {"push", "-store", store_.string()};
  for (const std::string& a : To("-to", prefix_)) args.push_back(a);
  const std::string elsewhere = URL(prefix_ + "-elsewhere");
  args.insert(args.end(), {"-public-url", elsewhere});
  const Ran r = Kvtstore(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with("uploaded 3 objects")) << r.out;
  EXPECT_NE(r.err.find("FAIL: " + elsewhere + ": refresh: "), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("kvtstore: " + elsewhere +
                              " does not serve the store as clients need it (FAIL lines above)\n"))
      << r.err;
  EXPECT_EQ(Check(prefix_).code, 0);
}

// The server checks each body against the SHA-256 sent with it: an object
// damaged in the folder is refused, never stored under its name.
TEST_F(PushTest, TheServerRefusesAnObjectThatIsNotWhatItsNameSays) {
  ASSERT_EQ(Publish(Release(1), "b1").code, 0);
  const fs::path object = ObjectOf(DataFile(1));
  std::string bytes = ReadAll(object);
  ASSERT_FALSE(bytes.empty());
  bytes[100] ^= 1;
  ASSERT_TRUE(test::WriteAll(object, bytes));
  const Ran r = Push(store_, prefix_);
  EXPECT_EQ(r.code, 1);
  const std::string rel = fs::relative(object, store_).string();
  EXPECT_NE(r.err.find("kvtstore: push: s3://engine/" + prefix_ + ": " + object.string() +
                       " does not hold what its name says (its SHA-256 is " +
                       Hex(Sha256Sum(bytes)) + "): it is damaged"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Keys(prefix_).contains(rel));
  EXPECT_FALSE(Keys(prefix_).contains("timestamp.kvtm"));
}

TEST_F(PushTest, AnOlderCopyOfTheStoreIsNotPushedOverANewerBucket) {
  ASSERT_EQ(Publish(Release(1), "b1").code, 0);
  fs::copy(store_, base_ / "older", fs::copy_options::recursive);
  ASSERT_EQ(
      Kvtstore({"timestamp", "-store", store_.string(), "-keys", (base_ / "keys").string()}).code,
      0);
  ASSERT_EQ(Push(store_, prefix_).code, 0);
  const Ran r = Push(base_ / "older", prefix_);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("s3://engine/" + prefix_ + " serves timestamp.kvtm v2, newer than v1 of " +
                       (base_ / "older").string() + ": another publisher pushes there"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Check(prefix_).code, 0);
}

// A push killed after each number of uploads in turn leaves a bucket that
// passes kvtstore check and installs the old release or the new one; the
// next push completes it.
TEST_F(PushTest, APushKilledAtAnyPointLeavesTheOldOrTheNewRelease) {
  ASSERT_EQ(Publish(Release(1), "b1").code, 0);
  const fs::path older = base_ / "older";
  fs::copy(store_, older, fs::copy_options::recursive);
  Files second = Release(2);
  second["data/c.bin"] = test::Incompressible(50'000, 3);
  ASSERT_EQ(Publish(second, "b2").code, 0);
  std::set<std::string> seen;
  for (int k = 1; k <= 8; ++k) {
    SCOPED_TRACE("killed after " + std::to_string(k) + " uploads");
    const std::string prefix = prefix_ + "/" + std::to_string(k);
    ASSERT_EQ(Push(older, prefix).code, 0);
    const Ran killed = Push(store_, prefix, {{"KVTSTORE_TEST_END_AFTER_PUTS", std::to_string(k)}});
    EXPECT_TRUE(killed.code == 137 || killed.code == 0) << killed.code << killed.err;
    const Ran check = Check(prefix);
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    const fs::path dir = base_ / ("install-" + std::to_string(k));
    const Ran installed = Install(dir, prefix);
    ASSERT_EQ(installed.code, 0) << installed.err;
    const std::string build = InstalledBuild(dir);
    EXPECT_TRUE(build == "b1" || build == "b2") << build;
    seen.insert(build + (killed.code == 0 ? " (finished)" : ""));

    const Ran again = Push(store_, prefix);
    ASSERT_EQ(again.code, 0) << again.err;
    ASSERT_EQ(Install(dir, prefix).code, 0);
    EXPECT_EQ(InstalledBuild(dir), "b2");
  }
  // Kills before the timestamp left the old release, and the last runs
  // finished: both ends were met.
  EXPECT_TRUE(seen.contains("b1")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(seen.contains("b2 (finished)")) << ::testing::PrintToString(seen);
}

}  // namespace
}  // namespace kvt
