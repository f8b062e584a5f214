// bootstrap run and launch: the player started from the install, with its
// arguments, environment and records; and the account set-up before them.
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "testing/http_test_server.h"
#include "testing/release_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the bootstrap binary against a small published release and compares what the player writes
// about itself with what the launcher reports. The player is told through -record where to put its
// arguments, working folder and environment. The tests match that file against the launcher's
// stderr, its log, launch.json and the status output. A successful launch needs a published
// release and then an update or run to install it. The record path stays the same within a test,
// so an old record has to be removed before its absence can prove that no player started.
class LaunchTest : public ReleaseFixture {
 protected:
  std::string Record() const { return (base_ / "player-record.json").string(); }
  // The player writes its record when it starts; give it a moment.
  std::string WaitForRecord() {
    // At most 500 waits of 10 ms, about 5 seconds. The loop also ends on a timeout, so the read
    // below can meet a path that does not exist.
    for (int i = 0; i < 500 && !fs::exists(Record()); ++i) std::this_thread::sleep_for(10ms);
    return ReadAll(Record());
  }
};

TEST_F(LaunchTest, RunUpdatesThenStartsPlayerWithItsEnvironment) {
  ASSERT_EQ(Publish({{"data.txt", "x"}}, "b1").code, 0);
  // The argument with a space and the empty one show that arguments reach the player unsplit and
  // undropped.
  const Ran r = Bootstrap({"run", "--", "-record", Record(), "a b", ""},
                          {{"KELVANTO_DEVICE_ID", "inherited"}, {"KELVANTO_LAUNCH_TOKEN", "inherited-token"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("\nresult {"), std::string::npos);
  std::smatch m;
  // The pid is the key for the checks below: launch.json, the launcher log and the status output
  // must all name this same process. Without a match there is nothing to compare, so the test
  // stops here.
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("player started, pid (\\d+)\n"))) << r.err;
  const std::string pid = m[1];
  const std::string record = WaitForRecord();
  const std::string log = (install_ / "logs/player.log").string();
  // The order is fixed: the given arguments come first, then the -logFile pair that the launcher
  // adds because none was given.
  EXPECT_NE(record.find("\"args\":[\"-record\",\"" + Record() + "\",\"a b\",\"\",\"-logFile\",\"" + log + "\"]"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("\"cwd\":\"" + In("game/1/bin").string() + "\""), std::string::npos) << record;
  // Placeholder mode: an inherited token passes through; the device id is ours.
  EXPECT_NE(record.find("KELVANTO_LAUNCH_TOKEN=inherited-token"), std::string::npos) << record;
  EXPECT_EQ(record.find("KELVANTO_DEVICE_ID=inherited"), std::string::npos) << record;
  EXPECT_NE(record.find("KELVANTO_ENGINE_VERSION=1"), std::string::npos) << record;
  EXPECT_NE(record.find("KELVANTO_INSTALL_ROOT=" + install_.string()), std::string::npos) << record;

  const std::string launch = Read("launcher/state/launch.json");
  // The comma ends the number; without it pid 12 would also match a recorded 123.
  EXPECT_NE(launch.find("\"pid\":" + pid + ","), std::string::npos) << launch;
  EXPECT_NE(launch.find("\"tokenSource\":\"placeholder\""), std::string::npos) << launch;
  EXPECT_NE(Read("logs/launcher.log").find("\"pid\":" + pid), std::string::npos);
  const Ran status = Bootstrap({"status"});
  EXPECT_NE(status.out.find("\"phase\":\"running\",\"message\":\"player started\""), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"playerPid\":" + pid), std::string::npos) << status.out;
}

TEST_F(LaunchTest, LaunchWaitsForExitCodeAndKeepsGivenLogFile) {
  ASSERT_EQ(Publish({{"data.txt", "x"}}, "b1").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  // No store is needed to launch.
  const Ran r = RunBinary(BinaryPath("bootstrap"), {"-dir", install_.string(), "-wait-exit", "launch", "--",
                                                    "-record", Record(), "-logfile", "mine.log", "-exit", "3"});
  // With -wait-exit the player's own exit code, 3 here, becomes the bootstrap's.
  EXPECT_EQ(r.code, 3) << r.err;
  const std::string record = WaitForRecord();
  // The search is case-sensitive: the given -logfile does not match it, so a hit would mean the
  // launcher had added a second log option.
  EXPECT_EQ(record.find("-logFile"), std::string::npos) << record;
}

TEST_F(LaunchTest, NothingLaunchedWhenUpdateFailsOrNothingInstalled) {
  // An empty store: the refresh fails before anything is launched.
  Ran r = Bootstrap({"run", "--", "-record", Record()});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err.find("player started"), std::string::npos);
  r = Bootstrap({"launch", "--", "-record", Record()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("ERROR nothing is installed\n"), std::string::npos) << r.err;
  // One check covers both commands above, as they were given the same record path.
  EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(LaunchTest, AccountSetUpStopsEveryCommandButVersion) {
  const std::string account = (base_ / "account.json").string();
  struct Case {
    const char* name;
    std::string file;  // account file content; empty for no file
    std::vector<std::string> args;
    // Compared with the whole of stderr, so any further output fails the case too.
    std::string err;
  } cases[] = {
      {"no account file named", "", {"-auth-url", "http://127.0.0.1:9/", "status"},
       "auth account: -auth-url needs -auth-account (development)\n"},
      {"account file missing", "", {"-auth-url", "http://127.0.0.1:9/", "-auth-account", account, "status"},
       "auth account: open " + account + ": no such file or directory\n"},
      {"empty password", R"({"username":"dev","password":""})",
       {"-auth-url", "http://127.0.0.1:9/", "-auth-account", account, "launch"},
       "auth account: " + account + ": missing Username/Password\n"},
      {"not json", "secret-password", {"-auth-url", "http://127.0.0.1:9/", "-auth-account", account, "update"},
       "auth account: " + account + ": missing Username/Password\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before, so that a case without content really runs with no
    // account file.
    fs::remove(account);
    if (!c.file.empty()) WriteAll(account, c.file);
    const Ran r = Bootstrap(c.args);
    // Account set-up errors end with 2, unlike the 1 of a failed update or launch.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
    // The text that is not JSON stands for a mistyped account file, whose content must not be
    // echoed in the error.
    EXPECT_EQ(r.err.find("secret-password"), std::string::npos);
  }
  // Without an auth URL the account file is never read.
  WriteAll(account, "{");
  // The failed runs above left no status file, so status ends with 1 for
  // want of one; an account file read would end it with 2.
  const Ran status = Bootstrap({"-auth-account", account, "-json", "status"});
  EXPECT_EQ(status.code, 1) << status.err;
  EXPECT_EQ(status.err.find("auth account"), std::string::npos) << status.err;
  EXPECT_FALSE(fs::exists(In("launcher/status.json")));
  // The same lack of an account file ends status with 2 in the first case above.
  EXPECT_EQ(Bootstrap({"-auth-url", "http://x/", "version"}).code, 0);
}

TEST_F(LaunchTest, ServiceTokenReachesOnlyThePlayer) {
  ASSERT_EQ(Publish({{"data.txt", "x"}}, "b1").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  const std::string account = (base_ / "account.json").string();
  WriteAll(account, R"({"Username":"dev","Password":"pa<ss"})");
  // Captured by reference, so setting it later changes the running server's answer. It is declared
  // before the server and so outlives it.
  bool refuse = false;
  HTTPTestServer auth([&](const Request& req) {
    Reply reply;
    if (req.target == "/v1/auth/login") {
      reply.body = R"({"session_token":"sess-1"})";
    } else if (req.target == "/v1/auth/launch-token" && !refuse) {
      reply.body = R"({"launch_token":"tok-123"})";
    } else {
      reply.status = "403 Forbidden";
      // The surrounding spaces are there to be trimmed: the error expected below has a single
      // space before "not today".
      reply.body = "  not today  ";
    }
    return reply;
  });
  ASSERT_NE(auth.Port(), 0);
  Ran r = Bootstrap({"-auth-url", auth.URL("/"), "-auth-account", account, "launch", "--", "-record", Record()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("launch: requesting launch token from mirovex-auth\n"), std::string::npos) << r.err;
  const std::string record = WaitForRecord();
  EXPECT_NE(record.find("KELVANTO_LAUNCH_TOKEN=tok-123"), std::string::npos) << record;
  const std::string device = Read("launcher/state/device_id");
  const auto requests = auth.Requests();
  // One login, then one token request. The indexing below relies on this count.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"device_id":")" + device + R"(","password":"pa\u003css","username":"dev"})");
  EXPECT_EQ(requests[1].Header("authorization"), "Bearer sess-1");
  EXPECT_EQ(requests[1].body, R"({"device_id":")" + device + R"("})");
  EXPECT_NE(Read("launcher/state/launch.json").find("\"tokenSource\":\"mirovex\""), std::string::npos);
  // The record names the token's source but must not hold the token itself, nor may stderr below.
  EXPECT_EQ(Read("launcher/state/launch.json").find("tok-123"), std::string::npos);
  EXPECT_EQ(r.err.find("tok-123"), std::string::npos);

  refuse = true;
  // The first launch left a record here; unless it goes, the final check could not tell whether a
  // player started.
  fs::remove(Record());
  r = Bootstrap({"-auth-url", auth.URL("/"), "-auth-account", account, "launch", "--", "-record", Record()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("ERROR launch token: mirovex-auth v1/auth/launch-token: HTTP 403 not today\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(LaunchTest, StartFailureIsLoggedAndKeepsLastRecord) {
  ASSERT_EQ(Publish({{"data.txt", "x"}}, "b1").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  // A launch that works first, so that there is a launch.json for the failed one to leave alone.
  ASSERT_EQ(Bootstrap({"launch"}).code, 0);
  const std::string last = Read("launcher/state/launch.json");
  fs::remove(In("game/1/bin/player.exe"));
  const Ran r = Bootstrap({"launch"});
  EXPECT_EQ(r.code, 1);
  std::string log = Read("logs/launcher.log");
  // Drops the final newline so that rfind finds the one before the last entry: "a\nb\n" becomes
  // "a\nb" and yields "b". With a single entry rfind gives npos, and adding 1 wraps to 0, taking
  // the whole text. The log must not be empty here.
  log.pop_back();
  const std::string line = log.substr(log.rfind('\n') + 1);
  // A failed start is logged with pid 0 and an error, while launch.json still describes the last
  // player that did start.
  EXPECT_NE(line.find("\"pid\":0,"), std::string::npos) << line;
  EXPECT_NE(line.find("\"error\":\""), std::string::npos) << line;
  EXPECT_EQ(Read("launcher/state/launch.json"), last);
}

}  // namespace
}  // namespace kvt::test
