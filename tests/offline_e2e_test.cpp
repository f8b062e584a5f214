// bootstrap run -offline-ok: a store that cannot be reached, or whose
// signed metadata has expired, does not keep the installed player from
// starting, and the run says so; every other failed check of the store
// still keeps it from starting, and without the flag nothing changes.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "publish/key_file.h"
#include "publish/store_state.h"
#include "release/signer.h"
#include "release/timestamp.h"
#include "testing/http_test_server.h"
#include "testing/release_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int64_t kPast = 1'000'000'000;  // 2001-09-09 01:46:40 UTC
const int64_t kFuture =
    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count() +
    30 * 86400;

class OfflineTest : public ReleaseFixture {
 protected:
  // v2 (b2) installed with v1 kept as previous; the store as it was then,
  // and the install, are copied for each case to start from.
  void SetUp() override {
    ReleaseFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Publish({{"data/a.txt", "one"}}, "b1").code, 0);
    first_timestamp_ = ReadAll(store_ / "timestamp.kvtm");
    ASSERT_EQ(Bootstrap({"update"}).code, 0);
    ASSERT_EQ(Publish({{"data/a.txt", "two"}}, "b2").code, 0);
    ASSERT_EQ(Bootstrap({"update"}).code, 0);
    fs::copy(store_, base_ / "clean-store", fs::copy_options::recursive);
    fs::copy(install_, base_ / "clean-install", fs::copy_options::recursive);
  }

  void Reset() {
    fs::remove_all(store_);
    fs::remove_all(install_);
    fs::copy(base_ / "clean-store", store_, fs::copy_options::recursive);
    fs::copy(base_ / "clean-install", install_, fs::copy_options::recursive);
    fs::remove(Record());
  }

  // A timestamp after the store's current one, pinning the same snapshot,
  // expiring at expires and signed by the store's timestamp key; with its
  // signature damaged when damaged is set.
  std::string NextTimestamp(int64_t expires, bool damaged = false) const {
    const auto state = publish::LoadStore(store_.string());
    EXPECT_TRUE(state.has_value() && state->timestamp) << (state ? "" : state.error().text());
    const auto key = publish::ReadPrivateKey((base_ / "keys/timestamp.key").string());
    EXPECT_TRUE(key.has_value()) << key.error().text();
    Timestamp t;
    t.version = state->timestamp->version + 1;
    t.expires = expires;
    t.snapshot = state->timestamp->snapshot;
    const auto env = SignEnvelope(Role::kTimestamp, t.Bytes().value(), std::vector{*key});
    EXPECT_TRUE(env.has_value()) << env.error().text();
    std::string file = env->Bytes().value();
    if (damaged) file.back() ^= 1;
    return file;
  }
  void ServeTimestamp(const std::string& file) const {
    ASSERT_TRUE(WriteAll(store_ / "timestamp.kvtm", file));
  }

  std::string Record() const { return (base_ / "player-record.json").string(); }
  // The player writes its record when it starts; give it a moment.
  bool PlayerStarted(const std::string& record) const {
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(record);
  }
  static std::string LauncherLog(const fs::path& install) {
    return TryReadAll(install / "logs/launcher.log").value_or("");
  }
  static Json StatusOf(const fs::path& install) {
    return Json::parse(TryReadAll(install / "launcher/status.json").value_or(""), nullptr, false);
  }
  // A member of a JSON object; null when it has none.
  static Json At(const Json& doc, const char* key) {
    return doc.contains(key) ? doc.at(key) : Json();
  }

  // Keeps a copy of a file for the schema check at the end.
  void Keep(const fs::path& file, const std::string& name) {
    const fs::path copy = base_ / "checked" / name;
    fs::create_directories(copy.parent_path());
    fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    kept_.push_back(copy);
  }
  void ExpectKeptValid() {
    const std::string source = KVT_SOURCE_DIR;
    std::vector<std::string> args = {source + "/tests/validate_json.py",
                                     source + "/docs/status.schema.json", "status"};
    for (const fs::path& f : kept_) args.push_back(f.string());
    const Ran r = RunBinary("/usr/bin/python3", args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }

  // What a run told and did, checked against whether it was to start the
  // player offline (kind: the errorKind that allowed it) or to fail with
  // kind.
  void ExpectOutcome(const Ran& r, const fs::path& install, const std::string& record,
                     const std::string& log_before, bool started, const std::string& kind,
                     int code) {
    EXPECT_EQ(r.code, code) << r.err;
    const Json st = StatusOf(install);
    ASSERT_TRUE(st.is_object()) << r.err;
    EXPECT_EQ(At(st, "runEnded"), true);
    EXPECT_EQ(At(st, "runExitCode"), code);
    if (started) {
      EXPECT_TRUE(PlayerStarted(record)) << r.err;
      EXPECT_NE(r.err.find("\nplayer started, pid "), std::string::npos) << r.err;
      EXPECT_NE(LauncherLog(install), log_before);
      // The launch and the player's start follow the offline phase; the
      // last write still names why there was no update.
      EXPECT_EQ(At(st, "phase"), "running");
      EXPECT_EQ(At(st, "offline"), kind);
      EXPECT_EQ(At(st, "exitCode"), 0);
      EXPECT_FALSE(st.contains("errorKind"));
      const size_t offline = r.out.find("\"phase\":\"offline\"");
      ASSERT_NE(offline, std::string::npos) << r.out;
      const Json line =
          Json::parse(r.out.substr(r.out.rfind('\n', offline) + 1,
                                   r.out.find('\n', offline) - r.out.rfind('\n', offline) - 1));
      EXPECT_EQ(At(line, "errorKind"), kind);
      EXPECT_EQ(At(line, "offline"), kind);
      EXPECT_EQ(At(line, "exitCode"), 0);
      EXPECT_EQ(At(line, "version"), 2);
      EXPECT_EQ(At(line, "buildId"), "b2");
      EXPECT_FALSE(line.value("error", "").empty());
      EXPECT_EQ(r.err.find("result {"), std::string::npos) << r.err;
    } else {
      // Nothing was started: the bootstrapper logs every start it tries
      // before it ends, and it tried none.
      EXPECT_EQ(r.err.find("player started"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("offline:"), std::string::npos) << r.err;
      EXPECT_EQ(LauncherLog(install), log_before);
      EXPECT_FALSE(fs::exists(record));
      EXPECT_EQ(At(st, "phase"), "error");
      EXPECT_EQ(At(st, "errorKind"), kind);
      EXPECT_FALSE(st.contains("offline"));
    }
  }

  std::string first_timestamp_;
  std::vector<fs::path> kept_;
};

TEST_F(OfflineTest, ExpiredMetadataStartsTheInstalledVersionOnlyWhenAllowed) {
  const std::string expired_line =
      "\noffline: starting engine v2 (b2) without updating: the store's signed metadata has "
      "expired ERROR "
      "Expired: timestamp v3 expired at 2001-09-09 01:46:40 +0000 UTC (freeze attack or stale "
      "mirror)\n";
  struct Case {
    std::string name;
    std::function<void()> make;      // the store (and install) to run against
    std::vector<std::string> flags;  // before the command word
    bool started;
    std::string kind;  // the errorKind that allowed the start, or of the failure
    int code;
    std::string line;  // standard error holds this
  };
  const std::vector<Case> cases = {
      {"expired, -offline-ok, waiting for the player",
       [&] { ServeTimestamp(NextTimestamp(kPast)); },
       {"-offline-ok", "-wait-exit"},
       true,
       "Expired",
       7,
       expired_line},
      {"expired, offlineOk in bootstrap.json",
       [&] {
         ServeTimestamp(NextTimestamp(kPast));
         ASSERT_TRUE(WriteAll(In("bootstrap.json"), R"({"offlineOk":true})"));
       },
       {},
       true,
       "Expired",
       0,
       expired_line},
      {"expired without the flag",
       [&] { ServeTimestamp(NextTimestamp(kPast)); },
       {},
       false,
       "Expired",
       3,
       "\nerror: verifying signed engine metadata ERROR Expired: timestamp v3 expired"},
      {"bad signature",
       [&] { ServeTimestamp(NextTimestamp(kFuture, true)); },
       {"-offline-ok"},
       false,
       "BadSignature",
       3,
       " ERROR BadSignature: timestamp metadata has 0 valid timestamp signatures"},
      {"rollback",
       [&] { ServeTimestamp(first_timestamp_); },
       {"-offline-ok"},
       false,
       "Rollback",
       3,
       " ERROR Rollback: rollback rejected: timestamp version 1 is older than trusted 2"},
      {"hash mismatch of a downloaded file",
       [&] {
         const std::string data = Incompressible(5000, 9);
         ASSERT_EQ(Publish({{"data/a.txt", "three"}, {"data/b.bin", data}}, "b3").code, 0);
         ASSERT_TRUE(WriteAll(ObjectOf(data), Incompressible(5000, 10)));
       },
       {"-offline-ok"},
       false,
       "HashMismatch",
       3,
       "downloaded object does not match the signed hash"},
      {"expired with nothing installed",
       [&] {
         ServeTimestamp(NextTimestamp(kPast));
         fs::remove_all(In("game"));
         fs::remove(In("launcher/state/current.json"));
       },
       {"-offline-ok"},
       false,
       "Expired",
       3,
       " ERROR Expired: timestamp v3 expired"},
      {"expired with the installed entry gone",
       [&] {
         ServeTimestamp(NextTimestamp(kPast));
         fs::remove(In("game/2/bin/player.exe"));
       },
       {"-offline-ok"},
       false,
       "Expired",
       3,
       " ERROR Expired: timestamp v3 expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.make();
    if (HasFatalFailure()) return;
    const std::string log_before = LauncherLog(install_);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-json", "run", "--", "-record", Record(), "-exit", "7"});
    const Ran r = Bootstrap(args);
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    ExpectOutcome(r, install_, Record(), log_before, c.started, c.kind, c.code);
    if (c.started)
      EXPECT_EQ(At(StatusOf(install_), "playerExitCode"), c.code == 7 ? Json(7) : Json());
    // The installed version is the one it was, whatever happened.
    if (fs::exists(In("game/2/bin/player.exe"))) EXPECT_EQ(Read("game/2/data/a.txt"), "two");
    const std::string name = "case-" + std::to_string(&c - cases.data());
    Keep(In("launcher/status.json"), name + ".json");
    ASSERT_TRUE(WriteAll(base_ / "checked" / (name + "-lines.jsonl"), r.out));
    kept_.push_back(base_ / "checked" / (name + "-lines.jsonl"));
  }
  ExpectKeptValid();
}

// A store nobody answers for: with -offline-ok the installed version starts
// once the retries are spent; without it the run fails as it always did;
// and Ctrl+C during the retries never starts it. The three runs share the
// retries' time, each in an install of its own.
TEST_F(OfflineTest, UnreachableStoreStartsTheInstalledVersionOnlyWhenAllowed) {
  uint16_t port = 0;
  {
    HTTPTestServer gone([](const Request&) { return Reply{}; });
    port = static_cast<uint16_t>(gone.Port());
  }
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const fs::path installs[] = {install_, base_ / "install-b", base_ / "install-c"};
  for (const fs::path& dir : {installs[1], installs[2]})
    fs::copy(install_, dir, fs::copy_options::recursive);
  const auto args = [&](const fs::path& dir, const std::vector<std::string>& flags,
                        const std::string& record) {
    std::vector<std::string> all = {"-dir", dir.string(), "-store",
                                    url,    "-anchor",    (store_ / "root/1.kvtm").string()};
    all.insert(all.end(), flags.begin(), flags.end());
    all.insert(all.end(), {"-json", "run", "--", "-record", record});
    return all;
  };
  const std::string records[] = {Record(), (base_ / "record-b.json").string(),
                                 (base_ / "record-c.json").string()};
  const std::string logs[] = {LauncherLog(installs[0]), LauncherLog(installs[1]),
                              LauncherLog(installs[2])};

  auto allowed = std::async(std::launch::async, [&] {
    return RunBinary(BinaryPath("bootstrap"), args(installs[0], {"-offline-ok"}, records[0]));
  });
  auto refused = std::async(std::launch::async, [&] {
    return RunBinary(BinaryPath("bootstrap"), args(installs[1], {}, records[1]));
  });
  platform::SpawnRequest req;
  req.program = BinaryPath("bootstrap");
  req.args = args(installs[2], {"-offline-ok"}, records[2]);
  req.dir = base_.string();
  req.env = platform::CurrentEnvironment();
  auto stopped = platform::Spawn(req);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().text();
  // Stopped while it waits to try the store again.
  for (int i = 0; i < 1000; ++i) {
    const Json st = StatusOf(installs[2]);
    if (st.is_object() && st.value("pid", 0) == stopped->Pid() &&
        st.value("phase", "") == "refresh")
      break;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(700ms);
  ::kill(stopped->Pid(), SIGINT);
  const auto stopped_code = stopped->Wait();
  ASSERT_TRUE(stopped_code.has_value());
  const Ran cancelled{*stopped_code, "", ""};
  ExpectOutcome(cancelled, installs[2], records[2], logs[2], false, "Cancelled", 1);

  const Ran r = allowed.get();
  EXPECT_NE(
      r.err.find(
          "\noffline: starting engine v2 (b2) without updating: the store could not be reached "
          "ERROR GET " +
          url),
      std::string::npos)
      << r.err;
  ExpectOutcome(r, installs[0], records[0], logs[0], true, "Network", 0);
  Keep(installs[0] / "launcher/status.json", "allowed.json");
  ASSERT_TRUE(WriteAll(base_ / "checked/allowed-lines.jsonl", r.out));
  kept_.push_back(base_ / "checked/allowed-lines.jsonl");

  const Ran plain = refused.get();
  ExpectOutcome(plain, installs[1], records[1], logs[1], false, "Network", 1);
  Keep(installs[1] / "launcher/status.json", "refused.json");
  ExpectKeptValid();
}

}  // namespace
}  // namespace kvt::test
