// What a front end reads: the status file of real runs that succeed, fail,
// are stopped by Ctrl+C, SIGTERM or SIGKILL, wait for a player, or retry
// while a player runs; each file is checked against the published schema
// (docs/status.schema.json), and so are the JSON lines and the result line.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/hex.h"
#include "crypto/sha256.h"
#include "platform/file_lock.h"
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
  // Starts bootstrap (or program) with the fixture's flags and args, its
  // standard output and error going to files; the process is bootstrap
  // itself, exec'd by a shell that only redirects.
  Result<platform::Process> StartCapturing(const std::vector<std::string>& args,
                                           const std::string& program = "") const {
    platform::SpawnRequest req;
    req.program = "/bin/sh";
    const std::string exe =
        fs::absolute(program.empty() ? BinaryPath("bootstrap") : program).string();
    req.args = {"-c",           "out=$1 err=$2; shift 2; exec \"$@\" >\"$out\" 2>\"$err\"",
                "sh",           Out().string(),
                Err().string(), exe};
    for (const std::string& a : BootstrapArgs(args)) req.args.push_back(a);
    req.dir = base_.string();
    req.env = platform::CurrentEnvironment();
    return platform::Spawn(req);
  }
  fs::path Out() const { return base_ / "run.out"; }
  fs::path Err() const { return base_ / "run.err"; }
  fs::path CancelFile() const { return In("launcher/cancel"); }
  // Waits until done() holds, for as long as a loaded machine may need.
  static bool Await(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  // Whether the status file shows phase written by process pid.
  bool Shows(const std::string& phase, int pid) const {
    const auto text = TryReadAll(In("launcher/status.json"));
    return text && text->find("\"pid\":" + std::to_string(pid) + ",\"phase\":\"" + phase + "\"") !=
                       std::string::npos;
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

// Kills a process that still runs a minute on, or at the end of the scope
// unless Done was called once it was waited for: a stop that never arrives
// fails the test instead of holding it up for ever, and a test that ends
// half-way leaves nothing running.
class Watchdog {
 public:
  explicit Watchdog(int pid)
      : pid_(pid), thread_([this] {
          if (stop_.Sleep(60s)) ::kill(pid_, SIGKILL);
        }) {}
  ~Watchdog() {
    stop_.Cancel();
    thread_.join();
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  void Done() {
    stop_.Cancel();
    pid_ = 0;
  }

 private:
  std::atomic<int> pid_;
  Context stop_;
  std::thread thread_;  // last: it uses the members above
};

// A front end without a console stops a run by creating launcher/cancel: the
// same orderly end as Ctrl+C, with the partial download kept, and the file
// gone afterwards. A file there before the run is a leftover, removed
// unread. The next run goes on from where the stopped one was.
TEST_F(StatusTest, CancelFileStopsADownloadLikeCtrlC) {
  ServeThroughNginx(512 * 1024);
  if (IsSkipped() || HasFatalFailure()) return;
  const Files files = Slow();
  ASSERT_EQ(Publish(files, "b1").code, 0);
  const std::string big = files.at("data/big.bin");
  const fs::path part = In("cache/downloads/" + Hex(Sha256Sum(big)) + ".part");

  fs::create_directories(CancelFile().parent_path());
  ASSERT_TRUE(WriteAll(CancelFile(), "left by an earlier run"));
  auto proc = StartCapturing({"-json", "update"});
  ASSERT_TRUE(proc.has_value()) << proc.error().text();
  Watchdog guard(proc->Pid());
  // The leftover goes when the run starts watching.
  ASSERT_TRUE(Await([&] { return !fs::exists(CancelFile()); })) << ReadAll(Err());
  std::error_code ec;
  ASSERT_TRUE(
      Await([&] { return Shows("download", proc->Pid()) && fs::file_size(part, ec) > 0 && !ec; }));
  ASSERT_TRUE(WriteAll(CancelFile(), ""));
  const auto code = proc->Wait();
  guard.Done();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);

  const Json st = Status();
  EXPECT_EQ(st["pid"], proc->Pid());
  EXPECT_EQ(st["phase"], "error");
  EXPECT_TRUE(st["error"].get<std::string>().ends_with("operation cancelled")) << st["error"];
  EXPECT_EQ(st["errorKind"], "Cancelled");
  EXPECT_EQ(st["runExitCode"], 1);
  EXPECT_FALSE(fs::exists(CancelFile()));
  const auto kept = fs::file_size(part, ec);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, big.size());
  const std::string err = ReadAll(Err());
  EXPECT_NE(err.find("operation cancelled\nstopped; what was downloaded is kept, and the next run "
                     "continues where this one stopped\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("retrying"), std::string::npos) << err;  // a stop is no failure to retry
  Keep("cancelled-by-file");
  ASSERT_TRUE(WriteAll(base_ / "checked/cancelled-lines.jsonl", ReadAll(Out())));

  // The next run, without the rate limit, asks only for the rest.
  fs::create_directories(base_ / "fast");
  NginxServer fast(store_.string(), (base_ / "fast").string());
  std::string error;
  ASSERT_TRUE(fast.Start(&error)) << error;
  store_url_ = fast.URL("/");
  const Ran again = Bootstrap({"update"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(Read("game/1/data/big.bin") == big);
  EXPECT_NE(fast.AccessLog().find(" 206 GET /" +
                                  ObjectOf(big).lexically_relative(store_).generic_string() + " "),
            std::string::npos)
      << fast.AccessLog();
  ExpectValid("status", kept_);
  ExpectValid("status", {base_ / "checked/cancelled-lines.jsonl"});
}

// The waits of a run watch the cancel file too: for a running player to
// quit (-wait), and for another bootstrapper to let go of the install
// folder. A bootstrapper that a self-update restarted watches the same file.
TEST_F(StatusTest, CancelFileEndsWaitsAndReachesARestartedBootstrapper) {
  ASSERT_EQ(Publish({{"data/a.txt", "a"}, {"data/small.txt", "small"}}, "b1").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  const std::string self = ReadAll(BinaryPath("bootstrap"));
  const struct Case {
    const char* name;
    bool player;     // a player runs from the version the update must rebuild
    bool restarted;  // the run goes through a self-update's restart
  } cases[] = {
      {"waiting for the player to quit", true, false},
      {"waiting for another bootstrapper", false, false},
      {"after a self-update's restart", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<platform::Process> player;
    std::optional<Watchdog> player_guard;
    std::unique_ptr<platform::FileLock> lock;
    if (c.player) {
      fs::remove(In("game/1/data/small.txt"));
      platform::SpawnRequest req;
      req.program = In("game/1/bin/player.exe").string();
      req.args = {"-sleep", "60s"};
      req.dir = In("game/1").string();
      req.env = platform::CurrentEnvironment();
      auto started = platform::Spawn(req);
      ASSERT_TRUE(started.has_value()) << started.error().text();
      player = std::move(*started);
      player_guard.emplace(player->Pid());
    } else {
      auto held = platform::FileLock::Acquire(In("launcher/state/bootstrap.lock").string(),
                                              Context(), nullptr);
      ASSERT_TRUE(held.has_value()) << held.error().text();
      lock = std::move(*held);
    }
    std::string program;
    if (c.restarted) {
      // A staged bootstrapper: this one with bytes appended, and its record.
      program = In("bootstrap").string();
      fs::copy_file(BinaryPath("bootstrap"), program, fs::copy_options::overwrite_existing);
      const std::string next = self + "\nanother build\n";
      ASSERT_TRUE(WriteAll(In("bootstrap.new"), next));
      fs::permissions(In("bootstrap.new"), fs::perms::owner_all, fs::perm_options::add);
      ASSERT_TRUE(WriteAll(In("launcher/state/selfupdate.json"),
                           "{\"hash\":\"" + Hex(Sha256Sum(next)) +
                               "\",\"size\":" + std::to_string(next.size()) + ",\"version\":1}"));
    }

    ASSERT_TRUE(WriteAll(CancelFile(), "left by an earlier run"));
    auto proc = StartCapturing({"-wait", "60s", "update"}, program);
    ASSERT_TRUE(proc.has_value()) << proc.error().text();
    Watchdog guard(proc->Pid());
    ASSERT_TRUE(Await([&] { return !fs::exists(CancelFile()); })) << ReadAll(Err());
    // The first attempt meets the player at the swap; the wait follows.
    if (c.player) ASSERT_TRUE(Await([&] { return Shows("swap", proc->Pid()); }));
    ASSERT_TRUE(WriteAll(CancelFile(), ""));
    const auto code = proc->Wait();
    guard.Done();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);

    const Json st = Status();
    EXPECT_EQ(st["errorKind"], "Cancelled");
    EXPECT_EQ(st["runExitCode"], 1);
    EXPECT_FALSE(fs::exists(CancelFile()));
    const std::string err = ReadAll(Err());
    EXPECT_NE(err.find("\nstopped; what was downloaded is kept"), std::string::npos) << err;
    if (c.restarted) {
      // The run was the restarted process's, not the one started here.
      EXPECT_TRUE(err.starts_with("bootstrapper updated; restarting the new binary\n")) << err;
      EXPECT_NE(st["pid"], proc->Pid());
      EXPECT_TRUE(ReadAll(In("bootstrap")) == self + "\nanother build\n");
    } else {
      EXPECT_EQ(st["pid"], proc->Pid());
    }
    Keep(std::string("cancelled-") + (c.player ? "player" : c.restarted ? "restarted" : "lock"));
    if (player) {
      ::kill(player->Pid(), SIGKILL);
      (void)player->Wait();
      player_guard->Done();
    }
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
