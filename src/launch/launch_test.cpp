#include "launch/launch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "base/json_read.h"
#include "crypto/sha256.h"
#include "install/launch_record.h"
#include "status/reporter.h"
#include "base/hex.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Sets an environment variable of this process for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before Set runs, since setenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    Set(value);
  }
  // A variable that was not set before is removed again rather than left empty, because old_ is
  // then still nullopt.
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Uses EXPECT because ASSERT cannot return from a function with a result. After a parse error the
// test goes on with a default value, so further failures may follow the first one.
JsonValue Parse(const std::string& text) {
  auto doc = ParseJson(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc ? *doc : JsonValue();
}

// Keys come in the object's iteration order. The checks on field order, such as "error" being
// last, rely on JsonValue keeping the order of the text.
std::vector<std::string> KeysOf(const JsonValue& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

// The fraction must end in a nonzero digit: ".12Z" matches, ".120Z" does not, and a whole second
// has no fraction at all.
constexpr const char* kTimePattern =
    R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]*[1-9])?(Z|[-+][0-9]{2}:[0-9]{2}))";

// An install folder with version 7 of the stand-in player installed as
// game/7/player, and a reporter whose human lines are kept.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also run again by a test for a fresh folder.
    fs::remove_all(root_);
    fs::create_directories(root_ / "game/7");
    fs::create_directories(root_ / "launcher/state");
    const char* bin = ::getenv("KVT_BIN_DIR");
    ASSERT_NE(bin, nullptr) << "KVT_BIN_DIR names the folder of the built player";
    fs::copy_file(fs::path(bin) / "player", exe());
    std::ofstream(root_ / "launcher/state/current.json")
        << R"({"version":7,"buildId":"b-7","dir":"game/7","entry":"player",)"
        << R"("installedAt":"2026-01-02T03:04:05Z"})";

    Reporter::Options opt;
    opt.path = (root_ / "launcher/status.json").string();
    opt.human = [this](std::string_view line) { human_.emplace_back(line); };
    report_ = std::make_unique<Reporter>(std::move(opt));
    inst_.layout = InstallLayout(root_.string());
    inst_.report = report_.get();
  }
  void TearDown() override {
    // The reporter's status file writer may still be at work in the folder.
    report_.reset();
    fs::remove_all(root_);
  }

  std::string exe() const { return (root_ / "game/7/player").string(); }
  std::string record() const { return (root_ / "record.json").string(); }
  std::string LaunchJson() const { return test::ReadAll(root_ / "launcher/state/launch.json"); }
  std::string LauncherLog() const { return test::ReadAll(root_ / "logs/launcher.log"); }

  // Launches with args and waits for the player; returns its exit code.
  int LaunchAndWait(const std::vector<std::string>& args) {
    auto proc = LaunchContext(inst_, Context(), args);
    EXPECT_TRUE(proc.has_value()) << proc.error().text();
    // -2 stands for no exit code, so a caller that compares the result with 0 fails as well.
    if (!proc) return -2;
    auto code = proc->Wait();
    EXPECT_TRUE(code.has_value()) << code.error().text();
    return code ? *code : -2;
  }

  test::TempDir temp_{"launch"};
  // Initialised from temp_, so it must stay declared after it.
  fs::path root_ = temp_.Dir();
  LaunchSettings inst_;
  std::unique_ptr<Reporter> report_;
  std::vector<std::string> human_;
};

TEST_F(LaunchTest, StartsThePlayerWithItsArgumentsFolderAndEnvironment) {
  // The three variables cover three outcomes: the device id is replaced, the token passes through
  // because this test sets no token function, and the unrelated one is left alone.
  ScopedEnv device("KELVANTO_DEVICE_ID", "inherited-device");
  ScopedEnv token("KELVANTO_LAUNCH_TOKEN", "inherited-token");
  ScopedEnv other("KELVANTO_OTHER", "kept");
  // A descriptor its opener forgot to mark close-on-exec.
  const int leaked = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // The blank and the empty argument show that arguments arrive unsplit and undropped; "-exit 3"
  // gives an exit code that a player ignoring its arguments would not return by chance.
  const std::vector<std::string> args = {"-record", record(), "two words", "", "-exit", "3"};

  auto proc = LaunchContext(inst_, Context(), args);
  ::close(leaked);
  ASSERT_TRUE(proc.has_value()) << proc.error().text();
  const int pid = proc->Pid();
  const auto code = proc->Wait();
  ASSERT_TRUE(code.has_value()) << code.error().text();
  EXPECT_EQ(*code, 3);

  const std::string device_id = test::ReadAll(root_ / "launcher/state/device_id");
  const JsonValue rec = Parse(test::ReadAll(record()));
  EXPECT_EQ(rec["args"], JsonValue(args));
  // The expected folder has its symbolic links resolved, as a process's own working directory is
  // normally reported.
  EXPECT_EQ(rec["cwd"], fs::canonical(root_ / "game/7").string());
  // Inherited variables first, in their order, less the replaced one; then
  // ours in a fixed order. A placeholder token is never given.
  EXPECT_THAT(rec["env"].get<std::vector<std::string>>(),
              ElementsAre("KELVANTO_LAUNCH_TOKEN=inherited-token", "KELVANTO_OTHER=kept",
                          "KELVANTO_DEVICE_ID=" + device_id,
                          "KELVANTO_BOOTSTRAP_STATUS=" + (root_ / "launcher/status.json").string(),
                          "KELVANTO_INSTALL_ROOT=" + inst_.layout.root(), "KELVANTO_ENGINE_VERSION=7"));
  // The leaked descriptor was still open during the start, so its absence here shows that the
  // player did not inherit it.
  EXPECT_THAT(rec["fds"].get<std::vector<std::string>>(),
              ElementsAre("0=/dev/null", "1=/dev/null", "2=/dev/null"));

  const std::string saved = LaunchJson();
  const JsonValue launch = Parse(saved);
  EXPECT_THAT(KeysOf(launch), ElementsAre("time", "version", "buildId", "exe", "args", "pid",
                                          "tokenSha256Prefix", "tokenSource"));
  EXPECT_THAT(launch["time"].get<std::string>(), MatchesRegex(kTimePattern));
  EXPECT_EQ(launch["version"], 7);
  EXPECT_EQ(launch["buildId"], "b-7");
  EXPECT_EQ(launch["exe"], exe());
  EXPECT_EQ(launch["args"], JsonValue(args));
  EXPECT_EQ(launch["pid"], pid);
  EXPECT_THAT(launch["tokenSha256Prefix"].get<std::string>(), MatchesRegex("[0-9a-f]{8}"));
  EXPECT_EQ(launch["tokenSource"], "placeholder");
  // The log line is the state file's text plus a line end, so launch.json itself ends without one.
  EXPECT_EQ(LauncherLog(), saved + "\n");

  // The command line is shown unquoted, even around blanks and empty texts.
  EXPECT_THAT(human_,
              ElementsAre("launch: " + exe() + " -record " + record() + " two words  -exit 3\n",
                          "running: player started\n"));
  EXPECT_EQ(report_->Snapshot().player_pid, pid);
}

TEST_F(LaunchTest, GivesTheServiceTokenToThePlayerOnly) {
  ScopedEnv inherited("KELVANTO_LAUNCH_TOKEN", "inherited-token");
  const std::string secret = "tok-secret-123";
  std::string asked_for;
  inst_.launch_token = [&](const Context&, const std::string& device) -> Result<std::string> {
    asked_for = device;
    return secret;
  };

  EXPECT_EQ(LaunchAndWait({"-record", record()}), 0);

  EXPECT_EQ(asked_for, test::ReadAll(root_ / "launcher/state/device_id"));
  EXPECT_THAT(Parse(test::ReadAll(record()))["env"].get<std::vector<std::string>>(),
              ::testing::Contains("KELVANTO_LAUNCH_TOKEN=" + secret));
  EXPECT_THAT(test::ReadAll(record()), ::testing::Not(HasSubstr("inherited-token")));
  const JsonValue launch = Parse(LaunchJson());
  EXPECT_EQ(launch["tokenSource"], "mirovex");
  const Sha256Digest digest = Sha256Sum(secret);
  // Four digest bytes give the eight hexadecimal digits of the prefix.
  EXPECT_EQ(launch["tokenSha256Prefix"], Hex(std::span<const uint8_t>(digest.data(), 4)));
  ASSERT_FALSE(human_.empty());
  EXPECT_EQ(human_.front(), "launch: requesting launch token from mirovex-auth\n");
  // The token reaches the player through its environment and nowhere else.
  for (const std::string& trace :
       {LaunchJson(), LauncherLog(), test::ReadAll(root_ / "launcher/status.json")}) {
    EXPECT_THAT(trace, ::testing::Not(HasSubstr(secret)));
  }
}

TEST_F(LaunchTest, EveryLaunchStartsAnotherPlayerWithAFreshPlaceholder) {
  ASSERT_EQ(LaunchAndWait({}), 0);
  const JsonValue first = Parse(LaunchJson());
  // Calls LaunchContext directly because LaunchAndWait gives back only the exit code, and the
  // process id is needed below.
  auto second = LaunchContext(inst_, Context(), {});
  ASSERT_TRUE(second.has_value()) << second.error().text();
  ASSERT_TRUE(second->Wait().has_value());

  const JsonValue last = Parse(LaunchJson());
  EXPECT_EQ(last["pid"], second->Pid());
  // The prefixes hold 32 bits, so two different tokens would collide about once in four billion
  // runs.
  EXPECT_NE(last["tokenSha256Prefix"], first["tokenSha256Prefix"]);
  EXPECT_EQ(last["args"], JsonValue::array());
  std::istringstream log(LauncherLog());
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Parse(lines[0])["pid"], first["pid"]);
  EXPECT_EQ(lines[1], LaunchJson());
}

TEST_F(LaunchTest, FailedStartIsLoggedAndKeepsTheLastRecord) {
  const std::string previous = R"({"pid":42,"exe":"/old/player"})";
  std::ofstream(root_ / "launcher/state/launch.json") << previous;
  // current.json still names the entry, so the launch gets past its lookup and fails only at the
  // start itself.
  fs::remove(exe());

  const auto proc = LaunchContext(inst_, Context(), {"-x"});
  ASSERT_FALSE(proc.has_value());
  // The system's failure, not wrapped.
  EXPECT_EQ(proc.error().text(), "start " + exe() + ": no such file or directory");

  EXPECT_EQ(LaunchJson(), previous);
  const std::string log = LauncherLog();
  ASSERT_TRUE(log.ends_with("\n"));
  EXPECT_EQ(log.find('\n'), log.size() - 1);  // one line
  const JsonValue line = Parse(log);
  // No process exists, so the pid is 0, and the error follows the usual fields as the last key.
  EXPECT_EQ(line["pid"], 0);
  EXPECT_EQ(line["error"], proc.error().text());
  EXPECT_EQ(KeysOf(line).back(), "error");
  EXPECT_THAT(human_, ElementsAre("launch: " + exe() + " -x\n"));
}

TEST_F(LaunchTest, FailsBeforeStartingOrWritingAnything) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    LaunchTokenFunc token;
    std::string want;  // the whole text, or its start when prefix is set
    bool prefix;
    ErrorKind kind = ErrorKind::kPlain;
  } cases[] = {
      {"no current.json", [&] { fs::remove(root_ / "launcher/state/current.json"); }, nullptr,
       "nothing is installed", false},
      {"unusable current.json",
       [&] { std::ofstream(root_ / "launcher/state/current.json") << "{"; }, nullptr,
       "nothing is installed", false},
      // A folder where the id file goes: it can be neither read nor replaced.
      {"device id cannot be saved",
       [&] { fs::create_directories(root_ / "launcher/state/device_id"); }, nullptr,
       "device id: rename ", true},
      {"token refused", nullptr,
       [](const Context&, const std::string&) -> Result<std::string> {
         return Fail("mirovex-auth v1/auth/login: HTTP 401 denied");
       },
       "launch token: mirovex-auth v1/auth/login: HTTP 401 denied", false},
      {"token request cancelled", nullptr,
       [](const Context&, const std::string&) -> Result<std::string> {
         return Fail(Error::Cancelled());
       },
       "launch token: ", true, ErrorKind::kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh folder and reporter; otherwise files or a phase left by the case
    // before could decide the checks below.
    TearDown();
    SetUp();
    // Must follow SetUp, which would write back the current.json that some cases remove or spoil.
    if (c.setup) c.setup();
    // Assigned on every pass, so a null entry also clears the function of an earlier case.
    inst_.launch_token = c.token;

    const auto proc = LaunchContext(inst_, Context(), {"-record", record()});
    ASSERT_FALSE(proc.has_value());
    if (c.prefix) {
      EXPECT_TRUE(proc.error().text().starts_with(c.want)) << proc.error().text();
    } else {
      EXPECT_EQ(proc.error().text(), c.want);
    }
    // The cancelled case shows that the error's kind survives the added "launch token: " prefix.
    EXPECT_TRUE(Is(proc.error(), c.kind));
    EXPECT_FALSE(fs::exists(root_ / "logs"));
    EXPECT_FALSE(fs::exists(root_ / "launcher/state/launch.json"));
    EXPECT_FALSE(fs::exists(record()));
    // The phase is reported just before the token is requested, so only the cases that reach the
    // token function show it; the earlier failures leave it empty.
    EXPECT_EQ(report_->Snapshot().phase, c.token ? "launch" : "");
  }
}

TEST(LocalRFC3339Test, WritesLocalTimeWithItsOffsetAndAShortFraction) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // POSIX zone texts count westward, so "<+0530>-5:30" lies east of UTC: 22:13:20 becomes 03:43:20
  // the next day. The two EST5EDT rows fall on either side of daylight saving, with offsets -05:00
  // and -04:00.
  struct Case {
    const char* tz;
    int64_t unix_seconds;
    int64_t nanos;
    const char* want;
  } cases[] = {
      {"UTC0", 1700000000, 0, "2023-11-14T22:13:20Z"},
      {"UTC0", 1700000000, 120000000, "2023-11-14T22:13:20.12Z"},
      {"<+0530>-5:30", 1700000000, 1, "2023-11-15T03:43:20.000000001+05:30"},
      {"EST5EDT,M3.2.0,M11.1.0", 1700000000, 999999999, "2023-11-14T17:13:20.999999999-05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", 1690000000, 500000000, "2023-07-22T00:26:40.5-04:00"},
      {"UTC0", -1, 500000000, "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    // The zone changes within one process, so the rows pass only if each call picks up the current
    // TZ.
    ScopedEnv tz("TZ", c.tz);
    // Seconds and nanoseconds are added before the cast: -1 s plus 500000000 ns is half a second
    // before the epoch, hence 23:59:59.5. The row with 1 ns needs a SystemTime that resolves
    // single nanoseconds.
    const SystemTime t{std::chrono::duration_cast<SystemTime::duration>(seconds(c.unix_seconds) +
                                                                        nanoseconds(c.nanos))};
    EXPECT_EQ(LocalRFC3339(t), c.want);
  }
}

}  // namespace
}  // namespace kvt
