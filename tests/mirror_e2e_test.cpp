// bootstrap with mirrors: an install completes from a second copy of the
// store while the first is down, serves an expired timestamp or a rolled
// back one, over folders and nginx; a first copy that dies in the middle of
// an object leaves a partial file that the next copy resumes with a Range
// request. And kvtstore check reads every copy and tells of one behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "publish/key_file.h"
#include "publish/store_state.h"
#include "release/content_address.h"
#include "release/signer.h"
#include "release/timestamp.h"
#include "testing/http_test_server.h"
#include "testing/nginx_server.h"
#include "testing/release_fixture.h"
#include "testing/store_server.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kPast = 1'000'000'000;  // 2001-09-09 01:46:40 UTC

class MirrorTest : public ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    if (HasFatalFailure()) return;
    // rolled-back: the store as release 1 left it; stale: as release 2
    // left it, its timestamp since expired. The install trusts release 2,
    // and the store has gone on to release 3.
    ASSERT_EQ(Publish(Version(1), "b1").code, 0);
    fs::copy(store_, base_ / "rolled-back", fs::copy_options::recursive);
    ASSERT_EQ(Bootstrap({"update"}).code, 0);
    ASSERT_EQ(Publish(Version(2), "b2").code, 0);
    fs::copy(store_, base_ / "stale", fs::copy_options::recursive);
    ExpireTimestamp(base_ / "stale");
    ASSERT_EQ(Bootstrap({"update"}).code, 0);
    ASSERT_EQ(Publish(Version(3), "b3").code, 0);
    fs::copy(install_, base_ / "clean-install", fs::copy_options::recursive);
  }

  // Each release brings a big.bin of its own, large enough to be cut in
  // the middle, stored as it is.
  static Files Version(int n) {
    return {{"data/a.txt", Compressible(8'000, static_cast<char>('a' + n))},
            {"data/big.bin", Incompressible(300'000, 40 + n)}};
  }
  std::string BigPath() const { return ObjectPath(Sha256Sum(Version(3).at("data/big.bin"))); }

  // The timestamp of the store folder, signed again with an expiry long past.
  void ExpireTimestamp(const fs::path& store) {
    auto state = publish::LoadStore(store.string());
    ASSERT_TRUE(state.has_value()) << state.error().text();
    Timestamp t = *state->timestamp;
    t.expires = kPast;
    auto key = publish::ReadPrivateKey((base_ / "keys/timestamp.key").string());
    ASSERT_TRUE(key.has_value()) << key.error().text();
    auto env = SignEnvelope(Role::kTimestamp, t.Bytes().value(), std::span(&*key, 1));
    ASSERT_TRUE(env.has_value()) << env.error().text();
    ASSERT_TRUE(WriteAll(store / "timestamp.kvtm", env->Bytes().value()));
  }

  void StartFromVersion2() {
    fs::remove_all(install_);
    fs::copy(base_ / "clean-install", install_, fs::copy_options::recursive);
  }

  // nginx serving the test's folder, so each copy is a path of it; skips
  // the test when nginx is not installed.
  void StartNginx() {
    if (!fs::exists(NginxServer::kBinary)) GTEST_SKIP() << "no nginx";
    fs::create_directories(base_ / "nginx");
    nginx_ = std::make_unique<NginxServer>(base_.string(), (base_ / "nginx").string());
    std::string error;
    ASSERT_TRUE(nginx_->Start(&error)) << error;
  }

  // bootstrap update with first as -store and these mirrors.
  Ran UpdateFrom(const std::string& first, const std::vector<std::string>& mirrors) {
    store_url_ = first;
    std::vector<std::string> args;
    for (const std::string& m : mirrors) args.insert(args.end(), {"-mirror", m});
    args.push_back("update");
    return Bootstrap(args);
  }

  void ExpectVersion3Installed() {
    for (const auto& [rel, content] : Version(3))
      EXPECT_TRUE(Read("game/3/" + rel) == content) << rel;
    EXPECT_NE(Read("launcher/state/current.json").find("\"dir\": \"game/3\""), std::string::npos);
  }
};

// A base URL where nothing listens: a port that was free a moment ago.
std::string Nowhere() {
  const HTTPTestServer gone([](const Request&) { return Reply{}; });
  return gone.URL("/");
}

TEST_F(MirrorTest, InstallCompletesFromTheNextCopyWhenTheFirstIsDownStaleOrRolledBack) {
  StartNginx();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string down = Nowhere();
  struct Case {
    const char* name;
    std::string first;
    std::string mirror;
    std::string error;  // how the first copy's refusal begins ("" for any)
  } cases[] = {
      {"down, nginx mirror", down, nginx_->URL("/store/"), ""},
      {"expired timestamp over nginx, folder mirror", nginx_->URL("/stale/"), store_.string(),
       "Expired: timestamp v2 expired at 2001-09-09 01:46:40 +0000 UTC (freeze attack or stale "
       "mirror)"},
      {"rolled-back folder, nginx mirror", (base_ / "rolled-back").string(), nginx_->URL("/store/"),
       "Rollback: rollback rejected: timestamp version 1 is older than trusted 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartFromVersion2();
    const Ran r = UpdateFrom(c.first, {c.mirror});
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectVersion3Installed();
    const std::string told = "store " + c.first + ": " + c.error;
    EXPECT_NE(r.err.find(told), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; trying mirror " + c.mirror + "\n"), std::string::npos) << r.err;
  }
  // The objects came from nginx whenever it was the mirror.
  EXPECT_NE(nginx_->AccessLog().find("200 GET /store/" + BigPath()), std::string::npos);
}

TEST_F(MirrorTest, ObjectCutOffOnTheFirstCopyIsResumedFromTheNextWithARange) {
  StartNginx();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string big = BigPath();
  // The first copy sends half of the big object, drops the connection,
  // and answers 503 from then on.
  StoreServer first(
      store_, [&](const Request& req, int nth, const std::string& content) -> std::optional<Reply> {
        if (req.target != "/" + big) return std::nullopt;
        Reply r;
        if (nth > 0) {
          r.status = "503 Service Unavailable";
          return r;
        }
        r.body = content.substr(0, content.size() / 2);
        r.content_length = static_cast<long long>(content.size());
        r.reset = true;
        return r;
      });
  const std::string mirror = nginx_->URL("/store/");
  StartFromVersion2();
  const Ran r = UpdateFrom(first.URL(), {mirror});
  ASSERT_EQ(r.code, 0) << r.err;
  ExpectVersion3Installed();

  // One retry on the first copy, from where the cut left the file, then
  // the mirror from there too.
  const std::vector<Request> asked = first.RequestsFor(big);
  ASSERT_EQ(asked.size(), 2u);
  const std::string half =
      "bytes=" + std::to_string(Version(3).at("data/big.bin").size() / 2) + "-";
  EXPECT_EQ(asked[1].Header("range"), half);
  EXPECT_NE(r.err.find("store " + first.URL() + ": GET " + big +
                       ": 503 Service Unavailable; trying mirror " + mirror + "\n"),
            std::string::npos)
      << r.err;
  const std::string log = nginx_->AccessLog();
  EXPECT_NE(log.find("206 GET /store/" + big), std::string::npos) << log;
  EXPECT_EQ(log.find("200 GET /store/" + big), std::string::npos) << log;
  // The update's metadata came from the first copy alone, whose refresh
  // passed; the refresh after it (for a self-update) asks the mirror, now
  // first in line.
  EXPECT_GT(log.find("timestamp.kvtm"), log.find("206 GET /store/" + big)) << log;
  EXPECT_EQ(first.RequestsFor("timestamp.kvtm").size(), 1u);
}

TEST_F(MirrorTest, AnObjectThatFailsItsHashOnTheFirstCopyIsFetchedFromTheNext) {
  // A copy whose metadata is sound but whose big object was damaged: a
  // sync that rewrote it, a disk gone bad.
  const fs::path damaged = base_ / "damaged";
  fs::copy(store_, damaged, fs::copy_options::recursive);
  const std::string big = BigPath();
  ASSERT_TRUE(WriteAll(damaged / big, Incompressible(Version(3).at("data/big.bin").size(), 999)));
  StartFromVersion2();
  const Ran r = UpdateFrom(damaged.string(), {store_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  ExpectVersion3Installed();
  EXPECT_NE(r.err.find("store " + damaged.string() + ": " + big +
                       " does not match its signed hash; trying mirror " + store_.string() + "\n"),
            std::string::npos)
      << r.err;
  // Alone, the same copy is refused as ever.
  StartFromVersion2();
  const Ran alone = UpdateFrom(damaged.string(), {});
  EXPECT_EQ(alone.code, 3);
  EXPECT_NE(alone.err.find("data/big.bin: downloaded object does not match the signed hash"),
            std::string::npos)
      << alone.err;
}

TEST_F(MirrorTest, AMirrorThatCannotBeOpenedStopsTheStartAndNoMirrorChangesNothing) {
  const Ran bad = UpdateFrom(store_.string(), {"ftp://mirror.example/engine"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err, "mirror: invalid store URL \"ftp://mirror.example/engine/\"\n");
  // A folder mirror that is not there (a stick not plugged in) is no
  // reason to stop, and costs nothing while the store answers.
  StartFromVersion2();
  const Ran r = UpdateFrom(store_.string(), {(base_ / "no-such-stick").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  ExpectVersion3Installed();
  EXPECT_EQ(r.err.find("trying"), std::string::npos) << r.err;
}

TEST_F(MirrorTest, KvtstoreCheckReadsEveryCopyAndTellsOfOneBehind) {
  const auto check = [&](const std::vector<std::string>& mirrors) {
    std::vector<std::string> args = {
        "check",         "-store", store_.string(), "-anchor", (store_ / "root/1.kvtm").string(),
        "-objects=false"};
    for (const std::string& m : mirrors) args.insert(args.end(), {"-mirror", m});
    return RunBinary(BinaryPath("kvtstore"), args);
  };
  const std::string rolled_back = (base_ / "rolled-back").string();
  const std::string stale = (base_ / "stale").string();

  // A copy behind the store but still valid passes, with a note.
  const Ran behind = check({rolled_back});
  EXPECT_EQ(behind.code, 0) << behind.err;
  const size_t store_at = behind.out.find("store " + store_.string() + ":\nroot v1 ");
  const size_t mirror_at = behind.out.find("\n\nmirror " + rolled_back + ":\nroot v1 ");
  ASSERT_NE(store_at, std::string::npos) << behind.out;
  ASSERT_NE(mirror_at, std::string::npos) << behind.out;
  EXPECT_LT(behind.out.find("timestamp v3 ", store_at), mirror_at) << behind.out;
  EXPECT_GT(behind.out.find("timestamp v1 ", mirror_at), mirror_at) << behind.out;
  EXPECT_NE(behind.out.find("note: mirror " + rolled_back +
                            " serves timestamp v1, behind v3 of store " + store_.string() + "\n"),
            std::string::npos)
      << behind.out;

  // One whose timestamp expired fails the check, named.
  const Ran expired = check({rolled_back, stale});
  EXPECT_EQ(expired.code, 1);
  EXPECT_NE(
      expired.err.find("FAIL: mirror " + stale +
                       ": refresh: Expired: timestamp v2 expired at 2001-09-09 01:46:40 +0000 UTC"),
      std::string::npos)
      << expired.err;

  // Without mirrors the report is as it always was.
  const Ran plain = check({});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("root v1 ")) << plain.out;
  EXPECT_EQ(plain.out.find("note:"), std::string::npos) << plain.out;
}

}  // namespace
}  // namespace kvt::test
