// What a front end reads: the status file of real runs that succeed, fail,
// are stopped by Ctrl+C, SIGTERM or SIGKILL, wait for a player, or retry
// while a player runs; each file is checked against the published schema
// (docs/status.schema.json), and so are the JSON lines and the result line.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/release_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class StatusTest : public ReleaseFixture {
 protected:
  Json Status() const {
    const Json doc = Json::parse(Read("launcher/status.json"), nullptr, false);
    EXPECT_TRUE(doc.is_object()) << Read("launcher/status.json");
    return doc;
  }
  // Keeps the status file as it is now, for the schema check at the end.
  void Keep(const std::string& name) {
    const fs::path copy = base_ / "checked" / (name + ".json");
    fs::create_directories(copy.parent_path());
    fs::copy_file(In("launcher/status.json"), copy, fs::copy_options::overwrite_existing);
    kept_.push_back(copy);
  }
  // Runs the schema check of docs/status.schema.json over files.
  void ExpectValid(const std::string& definition, const std::vector<fs::path>& files) {
    const std::string source = KVT_SOURCE_DIR;
    std::vector<std::string> args = {source + "/tests/validate_json.py", source + "/docs/status.schema.json",
                                     definition};
    for (const fs::path& f : files) args.push_back(f.string());
    const Ran r = RunBinary("/usr/bin/python3", args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }
  // Waits until the running update is downloading.
  void AwaitDownload() {
    for (int i = 0; i < 1000; ++i) {
      const auto text = TryReadAll(In("launcher/status.json"));
      if (text && text->find("\"phase\":\"download\"") != std::string::npos) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the update never reached its download";
  }
  // A release large enough that a slowed nginx keeps the download going.
  Files Slow() const { return {{"data/big.bin", Incompressible(2 << 20, 3)}, {"data/small.txt", "small"}}; }

  std::vector<fs::path> kept_;
};

TEST_F(StatusTest, OutcomeOfRunsThatSucceedOrFail) {
  ASSERT_EQ(Publish(Slow(), "b1").code, 0);
  Ran r = Bootstrap({"-json", "update"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json st = Status();
  EXPECT_EQ(st["phase"], "refresh");  // the check for a newer bootstrapper comes last
  EXPECT_EQ(st["runEnded"], true);
  EXPECT_EQ(st["runExitCode"], 0);
  EXPECT_FALSE(st.contains("errorKind"));
  Keep("update");
  ASSERT_TRUE(WriteAll(base_ / "checked/lines.jsonl", r.out));
  const size_t result = r.err.find("result {");
  ASSERT_NE(result, std::string::npos) << r.err;
  ASSERT_TRUE(WriteAll(base_ / "checked/result.json",
                       r.err.substr(result + 7, r.err.find('\n', result) - result - 7)));

  // A player that exits 7, waited for.
  r = Bootstrap({"-wait-exit", "launch", "--", "-exit", "7"});
  EXPECT_EQ(r.code, 7) << r.err;
  st = Status();
  EXPECT_EQ(st["phase"], "running");
  EXPECT_EQ(st["exitCode"], 0);
  EXPECT_EQ(st["playerExitCode"], 7);
  EXPECT_EQ(st["runExitCode"], 7);
  Keep("player-exit");

  // A security failure: an object that is not what was signed.
  ASSERT_EQ(Publish({{"data/big.bin", Incompressible(2 << 20, 4)}}, "b2").code, 0);
  ASSERT_TRUE(WriteAll(ObjectOf(Incompressible(2 << 20, 4)), "not the signed bytes"));
  r = Bootstrap({"update"});
  EXPECT_EQ(r.code, 3) << r.err;
  st = Status();
  EXPECT_EQ(st["phase"], "error");
  EXPECT_EQ(st["errorKind"], "HashMismatch");
  EXPECT_EQ(st["exitCode"], 3);
  EXPECT_EQ(st["runExitCode"], 3);
  Keep("security");

  ExpectValid("status", kept_);
  ExpectValid("status", {base_ / "checked/lines.jsonl"});
  ExpectValid("result", {base_ / "checked/result.json"});
}

// A usage or configuration error found at start-up is told on standard
// error alone: the status file keeps the last real outcome, byte for byte.
TEST_F(StatusTest, StartUpErrorsLeaveTheStatusFileAsItWas) {
  ASSERT_EQ(Publish({{"data/a.txt", "a"}}, "b1").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  const std::string before = Read("launcher/status.json");
  ASSERT_NE(before.find("\"runEnded\":true"), std::string::npos) << before;
  const std::string no_file = (base_ / "no-such-file").string();
  const std::string not_json = (base_ / "not-json.json").string();
  ASSERT_TRUE(WriteAll(not_json, "{\"Username\":"));

  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the fixture's -dir, -store and -anchor
    std::string config;             // bootstrap.json, when not empty
    std::string err;                // what standard error begins with
  };
  const Case cases[] = {
      {"flag that does not parse", {"-parallel", "x", "update"}, "", "invalid value \"x\" for flag -parallel"},
      {"cap that does not parse", {"-limit-rate", "10x", "update"}, "", "invalid value \"10x\" for flag -limit-rate"},
      {"configured cap that does not parse", {"update"}, R"({"limitRate": "fast"})",
       "invalid limitRate \"fast\" in the configuration: "},
      {"anchor missing", {"-anchor", no_file, "update"}, "", "trust anchor: "},
      {"anchor a folder", {"-anchor", base_.string(), "verify"}, "", "trust anchor: "},
      {"store neither folder nor URL", {"-store", "ftp://127.0.0.1/store", "update"}, "", "invalid store URL"},
      {"no store", {"-store", "", "update"}, "", "missing -store (or bootstrap.json)"},
      {"configuration that does not decode", {"-store", "", "run"}, "{\"store\": ", "missing -store"},
      {"account file missing", {"-auth-url", "http://127.0.0.1:9/", "-auth-account", no_file, "status"}, "",
       "auth account: "},
      {"account file not JSON", {"-auth-url", "http://127.0.0.1:9/", "-auth-account", not_json, "launch"}, "",
       "auth account: " + not_json + ": missing Username/Password"},
      {"unknown command", {"frob"}, "", "unknown command \"frob\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(In("bootstrap.json"));
    if (!c.config.empty()) {
      ASSERT_TRUE(WriteAll(In("bootstrap.json"), c.config));
    }
    const Ran r = Bootstrap(c.args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Read("launcher/status.json"), before);
  }
}

// Ctrl+C and SIGTERM end a download the same orderly way; SIGKILL leaves a
// record that `status` names as abandoned. Each time the next run finishes.
TEST_F(StatusTest, StoppedRunsSayHowTheyEnded) {
  ServeThroughNginx(512 * 1024);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(Publish(Slow(), "b1").code, 0);

  for (const int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    fs::remove_all(install_);
    fs::create_directories(install_);
    auto proc = StartBootstrap({"update"});
    ASSERT_TRUE(proc.has_value()) << proc.error().text();
    AwaitDownload();
    ::kill(proc->Pid(), sig);
    const auto code = proc->Wait();
    ASSERT_TRUE(code.has_value());
    const Json st = Status();
    const Ran status = Bootstrap({"status"});
    EXPECT_EQ(status.code, 0) << status.err;
    if (sig == SIGKILL) {
      EXPECT_EQ(st["phase"], "download");
      EXPECT_FALSE(st.contains("runEnded"));
      EXPECT_NE(status.err.find("(pid " + std::to_string(proc->Pid()) + ") is no longer running"),
                std::string::npos)
          << status.err;
    } else {
      EXPECT_EQ(*code, 1);
      EXPECT_EQ(st["phase"], "error");
      EXPECT_EQ(st["errorKind"], "Cancelled");
      EXPECT_EQ(st["runExitCode"], 1);
      EXPECT_EQ(status.err, "");
      Keep(std::string("stopped-") + strsignal(sig));
    }
    EXPECT_LE(st["bytesDone"].get<int64_t>(), st["bytesTotal"].get<int64_t>());
    const Ran again = Bootstrap({"update"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(Read("game/1/data/big.bin"), Slow()["data/big.bin"]);
  }
  ExpectValid("status", kept_);
}

// An update retried while a player runs from the version it must rebuild
// counts each attempt from zero: the counters never pass their totals.
TEST_F(StatusTest, CountersBelongToOneAttempt) {
  Files files = Slow();
  ASSERT_EQ(Publish(files, "b1").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  fs::remove(In("game/1/data/small.txt"));

  platform::SpawnRequest req;
  req.program = In("game/1/bin/player.exe").string();
  req.args = {"-sleep", "60s"};
  req.dir = In("game/1").string();
  req.env = platform::CurrentEnvironment();
  auto player = platform::Spawn(req);
  ASSERT_TRUE(player.has_value()) << player.error().text();
  std::thread quitter([&] {
    std::this_thread::sleep_for(4500ms);  // two attempts or three
    ::kill(player->Pid(), SIGKILL);
    (void)player->Wait();
  });
  const Ran r = Bootstrap({"-wait", "30s", "update"});
  quitter.join();
  ASSERT_EQ(r.code, 0) << r.err;
  const Json st = Status();
  EXPECT_EQ(st["filesDone"], st["filesTotal"]);
  EXPECT_EQ(st["filesTotal"], 3);
  Keep("retried");
  ExpectValid("status", kept_);
}

}  // namespace
}  // namespace kvt::test
