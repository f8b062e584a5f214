// The bootstrapper replacing itself: a copy of build/bin/bootstrap placed in
// the install folder (so it compares itself with the release's
// "bootstrap-windows-amd64" entry) stages the signed one after an update,
// swaps it in at the next start and hands the run over to it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "crypto/sha256.h"
#include "release/content_address.h"
#include "testing/release_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kStaged[] = "a new bootstrapper is staged; it takes over on the next start\n";
const char kRestart[] = "bootstrapper updated; restarting the new binary\n";
const char kRefresh[] = "refresh: verifying signed engine metadata\n";

// Whether the file holds exactly bytes; a plain comparison, since a failure
// message with a whole program in it would bury everything else.
bool Holds(const fs::path& p, const std::string& bytes) { return ReadAll(p) == bytes; }
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}
std::string JsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& s : items) out += (out.size() > 1 ? ",\"" : "\"") + s + "\"";
  return out + "]";
}

class SelfUpdateTest : public ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    self_ = ReadAll(BinaryPath("bootstrap"));
    ASSERT_FALSE(self_.empty());
    PlaceBootstrapper();
  }

  // The copy under test, freshly placed: nothing staged, nothing set aside.
  void PlaceBootstrapper() {
    // Renamed into place: a bootstrapper killed by the case before may
    // still be leaving (its other threads hold the file after its main
    // thread shows as ended), and a file being run cannot be written.
    const fs::path placed = install_ / "bootstrap.placed";
    fs::copy_file(BinaryPath("bootstrap"), placed, fs::copy_options::overwrite_existing);
    fs::rename(placed, Exe());
    for (const fs::path& p : {New(), Old(), Record()}) fs::remove(p);
  }
  fs::path Exe() const { return install_ / "bootstrap"; }
  fs::path New() const { return install_ / "bootstrap.new"; }
  fs::path Old() const { return install_ / "bootstrap.old"; }
  fs::path Record() const { return install_ / "launcher/state/selfupdate.json"; }

  // Publishes the player and, as its own component, this bootstrapper.
  Ran PublishWith(const std::string& bootstrapper) {
    const fs::path dir = base_ / ("release-" + std::to_string(++releases_));
    WriteAll(dir / "player/bin/player.exe", player_);
    WriteAll(dir / "bootstrapper/bootstrap", bootstrapper);
    return RunBinary(BinaryPath("kvtstore"),
                     {"publish", "-store", store_.string(), "-keys", (base_ / "keys").string(),
                      "player-windows-amd64=" + (dir / "player").string(), "-entry", "bin/player.exe",
                      "bootstrap-windows-amd64=" + (dir / "bootstrapper").string(), "-entry", "bootstrap"});
  }

  // Stages bytes by hand, with a record that matches them (or says hash).
  void Stage(const std::string& bytes, const std::string& hash = "") {
    WriteAll(New(), bytes);
    fs::permissions(New(), fs::perms::owner_all, fs::perm_options::add);
    WriteAll(Record(), "{\"hash\":\"" + (hash.empty() ? Hex(Sha256Sum(bytes)) : hash) +
                           "\",\"size\":" + std::to_string(bytes.size()) + ",\"version\":1}");
  }

  // Runs the copy in the install folder with the fixture's flags, then args.
  Ran Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
          const std::string& cwd = "") {
    return RunBinary(Exe().string(), BootstrapArgs(args), cwd, env);
  }

  // The names of the files beside the executable whose name starts with
  // its own.
  std::set<std::string> Beside() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(install_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("bootstrap")) names.insert(name);
    }
    return names;
  }

  std::string self_;  // the bytes of build/bin/bootstrap
};

// Whether process pid lives (a zombie does not).
bool Alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// Waits, for a while, until done says so.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST_F(SelfUpdateTest, StagesAfterUpdateThenSwapsAndRestartsAtTheNextStart) {
  // Another build of the bootstrapper: the same program with trailing bytes.
  const std::string next = self_ + "\nanother build\n";
  ASSERT_EQ(PublishWith(next).code, 0);

  Ran r = Run({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Count(r.err, kRefresh), 2u) << r.err;
  EXPECT_NE(r.err.find(std::string("\"version\":1}\n") + kRefresh + kStaged), std::string::npos) << r.err;
  EXPECT_TRUE(Holds(New(), next));
  EXPECT_TRUE(Holds(Exe(), self_));
  EXPECT_EQ(ReadAll(Record()),
            "{\"hash\":\"" + Hex(Sha256Sum(next)) + "\",\"size\":" + std::to_string(next.size()) + ",\"version\":1}");

  // The next start swaps and restarts. The new process finds its own file
  // signed and stages nothing; had it applied again, it would have removed
  // the ".old" file its parent still runs from.
  r = Run({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.rfind(kRestart, 0), 0u) << r.err;
  EXPECT_EQ(Count(r.err, kRestart), 1u) << r.err;
  EXPECT_NE(r.err.find("\"upToDate\":true"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kStaged), std::string::npos) << r.err;
  EXPECT_TRUE(Holds(Exe(), next));
  EXPECT_TRUE(Holds(Old(), self_));
  EXPECT_FALSE(fs::exists(New()));
  EXPECT_FALSE(fs::exists(Record()));

  // The start after that removes the set-aside file and restarts nothing.
  r = Run({"version"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "bootstrap stable-e7\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(Old()));
}

TEST_F(SelfUpdateTest, EveryUpdatingCommandStagesBeforeItsRunGoesOn) {
  ASSERT_EQ(PublishWith(self_ + "\nanother build\n").code, 0);
  for (const char* word : {"update", "install", "run"}) {
    SCOPED_TRACE(word);
    PlaceBootstrapper();
    const Ran r = Run({word});
    ASSERT_EQ(r.code, 0) << r.err;
    const size_t staged = r.err.find(kStaged);
    ASSERT_NE(staged, std::string::npos) << r.err;
    EXPECT_LT(r.err.find("\nresult {"), staged);
    if (std::string(word) == "run") {
      EXPECT_LT(staged, r.err.find("player started, pid ")) << r.err;
    }
    EXPECT_TRUE(fs::exists(New()));
  }
}

TEST_F(SelfUpdateTest, RestartKeepsArgumentsStreamsFolderAndEnvironmentAndEndsWithItsCode) {
  // The test player stands in for the new bootstrapper: it records what it
  // was given and ends with -exit's code, which the restart passes on as
  // an argument of the original command line.
  const std::string record = (base_ / "restarted.json").string();
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string after;  // standard error after the restart line
  } cases[] = {
      {"ends with 0", player_, {"version"}, {}, 0, ""},
      {"ends with its code", player_, {"version", "-exit", "7"}, {}, 7, ""},
      {"an inherited empty marker gives way", player_, {"status"}, {{"KELVANTO_BOOTSTRAP_REEXEC", ""}}, 0, ""},
      // An exit code of -1, as the process exit status.
      {"killed, so no exit status", "#!/bin/sh\nkill -9 $$\n", {"version"}, {}, 255, ""},
      {"cannot be started", "not a program", {"version"}, {}, 1,
       "self-update: start " + Exe().string() + ": exec format error\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceBootstrapper();
    fs::remove(record);
    Stage(c.program);
    c.env["KELVANTO_TEST_RECORD"] = record;
    const Ran r = Run(c.args, c.env, base_.string());
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err, kRestart + c.after);
    EXPECT_TRUE(Holds(Exe(), c.program));
    EXPECT_TRUE(Holds(Old(), self_));
    EXPECT_FALSE(fs::exists(New()));
    EXPECT_FALSE(fs::exists(Record()));
    if (c.program != player_) continue;
    const std::string got = ReadAll(record);
    EXPECT_NE(got.find("\"args\":" + JsonArray(BootstrapArgs(c.args)) + ","), std::string::npos) << got;
    EXPECT_NE(got.find("\"cwd\":\"" + base_.string() + "\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"KELVANTO_BOOTSTRAP_REEXEC=1\"],\"fds\""), std::string::npos) << got;
    EXPECT_EQ(Count(got, "KELVANTO_BOOTSTRAP_REEXEC"), 1u) << got;
    EXPECT_TRUE(std::regex_search(got, std::regex(R"("fds":\["0=/dev/null","1=pipe:\[\d+\]","2=pipe:\[\d+\]"\])")))
        << got;
  }
}

TEST_F(SelfUpdateTest, IdenticalBootstrapperStagesNothingAndDropsALeftover) {
  ASSERT_EQ(PublishWith(self_).code, 0);
  // A leftover staged file with a matching record, in a restarted process:
  // the marker skips applying it, so it reaches the staging step, which
  // finds the running bootstrapper signed and deletes it.
  Stage(self_ + "\nanother build\n");
  const Ran r = Run({"update"}, {{"KELVANTO_BOOTSTRAP_REEXEC", "1"}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Count(r.err, kRefresh), 2u) << r.err;
  EXPECT_EQ(r.err.find("self-update"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kRestart), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kStaged), std::string::npos) << r.err;
  EXPECT_TRUE(Holds(Exe(), self_));
  EXPECT_FALSE(fs::exists(New()));
  EXPECT_FALSE(fs::exists(Old()));
}

TEST_F(SelfUpdateTest, UnmatchedStagedFileIsDiscardedAndTheCommandStillRuns) {
  const std::string next = self_ + "\nanother build\n";
  struct Case {
    const char* name;
    bool record;
    std::string hash;  // of the record; empty: the staged file's own
    std::string line;
  } cases[] = {
      {"no record", false, "", "self-update: staged bootstrapper without a record; discarded\n"},
      {"wrong hash", true, Hex(Sha256Sum("something else")),
       "self-update: staged bootstrapper does not match its signed hash; discarded\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlaceBootstrapper();
    Stage(next, c.hash);
    if (!c.record) fs::remove(Record());
    const Ran r = Run({"version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "bootstrap stable-e7\n");
    EXPECT_TRUE(Holds(Exe(), self_));
    EXPECT_FALSE(fs::exists(New()));
    EXPECT_FALSE(fs::exists(Record()));
  }
}

TEST_F(SelfUpdateTest, NoSelfUpdateNeitherRefreshesAgainNorStages) {
  ASSERT_EQ(PublishWith(self_ + "\nanother build\n").code, 0);
  const Ran r = Run({"-no-self-update", "update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Count(r.err, kRefresh), 1u) << r.err;
  EXPECT_EQ(r.err.find(kStaged), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(New()));
  EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(SelfUpdateTest, EitherSetAsideFileFinishesASwapStoppedWithTheExecutableMissing) {
  // The bootstrapper that moves its own file aside before the new one takes
  // its name, as on Windows, killed in between: nothing is at the path a
  // front end starts. Starting ".old" (what docs/windows.md tells front ends
  // to do then), or ".new", puts a program back and finishes the swap.
  const std::string aside = ReadAll(BinaryPath("bootstrap-move-aside"));
  ASSERT_FALSE(aside.empty());
  const std::string next = aside + "\nanother build\n";
  for (const fs::path& started : {Old(), New()}) {
    SCOPED_TRACE(started.filename().string());
    PlaceBootstrapper();
    Stage(next);
    WriteAll(Old(), aside);
    fs::permissions(Old(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove(Exe());

    const Ran r = RunBinary(started.string(), BootstrapArgs({"version"}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "bootstrap stable-e7\n");
    EXPECT_EQ(r.err, kRestart);
    EXPECT_TRUE(Holds(Exe(), next));
    EXPECT_TRUE(Holds(Old(), aside));
    EXPECT_FALSE(fs::exists(Record()));
    // No name of a name: nothing but the program and the one set aside.
    EXPECT_EQ(Beside(), (std::set<std::string>{"bootstrap", "bootstrap.old"}));
  }
}

TEST_F(SelfUpdateTest, ASetAsideFileStartedBesideTheExecutableLeavesSelfUpdatesToIt) {
  // Someone starts ".old" by hand while the bootstrapper is in its place,
  // with a newer one staged and another in the store: it neither swaps the
  // staged one in nor stages one of its own as ".old.new".
  const std::string next = self_ + "\nanother build\n";
  ASSERT_EQ(PublishWith(self_ + "\nyet another build\n").code, 0);
  Stage(next);
  WriteAll(Old(), self_);
  fs::permissions(Old(), fs::perms::owner_all, fs::perm_options::add);
  const std::string record = ReadAll(Record());

  for (const char* word : {"version", "update"}) {
    SCOPED_TRACE(word);
    const Ran r = RunBinary(Old().string(), BootstrapArgs({word}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find(kRestart), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kStaged), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("self-update"), std::string::npos) << r.err;
    EXPECT_TRUE(Holds(Exe(), self_));
    EXPECT_TRUE(Holds(New(), next));
    EXPECT_EQ(ReadAll(Record()), record);
    EXPECT_EQ(Beside(), (std::set<std::string>{"bootstrap", "bootstrap.new", "bootstrap.old"}));
  }
}

TEST_F(SelfUpdateTest, KillingTheStartedProcessEndsTheRestartedOneButNotThePlayer) {
  // A front end ends the bootstrapper it started while the restarted one
  // waits for the player: the restarted one (whose pid the status file
  // holds) ends with it, and the player runs on, as it would have without
  // a restart. A request to stop is passed on to the restarted one rather
  // than ending the first by itself, which then ends with the restarted
  // one's code (a signal ended it: -1, so 255).
  ASSERT_EQ(PublishWith(self_).code, 0);
  ASSERT_EQ(Run({"-no-self-update", "update"}).code, 0);
  const std::string next = self_ + "\nanother build\n";
  struct Case {
    int signal;
    int code;  // of the first process
  } cases[] = {{SIGKILL, -1}, {SIGTERM, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    PlaceBootstrapper();
    Stage(next);
    fs::remove(install_ / "launcher/status.json");
    auto first = StartBootstrap({"-wait-exit", "launch", "--", "-sleep", "60s"}, Exe().string());
    ASSERT_TRUE(first.has_value()) << first.error().text();
    nlohmann::json status;
    const bool running = Eventually([&] {
      status = nlohmann::json::parse(Read("launcher/status.json"), nullptr, false);
      return status.is_object() && status.value("phase", "") == "running";
    });
    ASSERT_TRUE(running) << status.dump();
    const int restarted = status.value("pid", 0);
    const int player = status.value("playerPid", 0);
    EXPECT_NE(restarted, first->Pid());
    ASSERT_GT(player, 0);
    EXPECT_TRUE(Alive(restarted));

    ::kill(first->Pid(), c.signal);
    const auto code = first->Wait();
    ASSERT_TRUE(code.has_value()) << code.error().text();
    EXPECT_EQ(*code, c.code);
    EXPECT_TRUE(Eventually([&] { return !Alive(restarted); }))
        << "the restarted bootstrapper runs on";
    EXPECT_TRUE(Alive(player));
    ::kill(player, SIGKILL);
  }
}

}  // namespace
}  // namespace kvt::test
