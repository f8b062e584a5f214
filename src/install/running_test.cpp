#include "install/running.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "install/installer.h"
#include "install/player_group.h"
#include "platform/player_group.h"
#include "platform/spawn.h"
#include "platform/write_atomic.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace kvt {
namespace {

// A process just started may not have opened its files yet.
using test::Eventually;

namespace fs = std::filesystem;

// A real process running from a version folder: a copy of sleep.
class RunningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "game/7");
    fs::create_directories(root_ / "game/70");
  }
  void TearDown() override {
    Stop();
    StopGroup();
  }
  // Starts the copy of sleep at rel and returns its absolute path.
  std::string Start(const std::string& rel) {
    const std::string exe = (root_ / rel).string();
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    std::string arg0 = exe, arg1 = "30";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    return exe;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  void StopGroup() {
    if (group_ > 0) {
      ::kill(-group_, SIGKILL);
      // The killed processes are reaped by whoever inherited them.
      EXPECT_TRUE(Eventually([&] { return platform::ListPlayerGroup("", group_).live == 0; }));
      group_ = -1;
    }
  }
  bool Signs(std::string_view dir, std::string_view exe) const {
    return EntryOrLaunchedPlayerRunning(Layout(), dir, exe);
  }
  void Record(int64_t pid, const std::string& exe) {
    ASSERT_TRUE(platform::WriteAtomic(Layout().LaunchRecordFile(),
                            "{\"pid\":" + std::to_string(pid) + ",\"exe\":\"" + exe + "\"}")
                    .has_value());
  }
  test::TempDir temp_{"running"};
  fs::path root_ = temp_.Dir();
  InstallLayout Layout() const { return InstallLayout(root_.string()); }
  Installer Inst() const { return Installer(Layout(), {}); }
  pid_t pid_ = -1;
  pid_t group_ = -1;  // a process group started by a test, killed as a whole
};

TEST_F(RunningTest, HookAnswersAlone) {
  const std::string exe = Start("game/7/player");
  Record(pid_, exe);
  // Both signs speak for game/7 and none for game/9, yet the hook's answer wins each time.
  const Installer hooked(Layout(), {}, {.after_file = {}, .before_commit = {}, .is_running = [](const std::string& dir) { return dir == "game/9"; }});
  EXPECT_FALSE(hooked.Running("game/7", "player"));
  EXPECT_TRUE(hooked.Running("game/9", "player"));
}

// The entry's lock and the launch record, alone: every process these tests
// start runs from its folder, which the files-in-use sign of Running sees.
TEST_F(RunningTest, LockedEntryCounts) {
  Start("game/7/player");
  EXPECT_TRUE(Inst().Running("game/7", "player"));
  EXPECT_TRUE(Signs("game/7", "player"));
  EXPECT_FALSE(Signs("game/7", ""));  // no lock test, no record
  EXPECT_FALSE(Signs("game/7", "missing.exe"));
  // The process maps its executable, inside the folder.
  EXPECT_TRUE(Inst().Running("game/7", ""));
  EXPECT_FALSE(Inst().Running("game/70", ""));
}

TEST_F(RunningTest, LaunchRecordNamesLiveProcessInFolder) {
  const std::string exe = Start("game/70/player");
  Record(pid_, exe);
  EXPECT_TRUE(Inst().Running("game/70", ""));
  EXPECT_TRUE(Signs("game/70", ""));
  EXPECT_FALSE(Inst().Running("game/7", ""));  // game/7 does not hold game/70
  Record(pid_, (root_ / "game/70/other").string());
  EXPECT_FALSE(Signs("game/70", ""));  // the pid now runs something else
  Record(pid_, exe);
  Stop();
  EXPECT_FALSE(Inst().Running("game/70", ""));  // exited
}

TEST_F(RunningTest, UnusableRecordsCountAsNotRunning) {
  const std::string exe = Start("game/7/player");
  for (const std::string& text :
       {std::string("{"), std::string("{\"pid\":0,\"exe\":\"") + exe + "\"}",
        std::string("{\"pid\":\"1\",\"exe\":\"") + exe + "\"}"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(platform::WriteAtomic(Layout().LaunchRecordFile(), text).has_value());
    EXPECT_FALSE(Signs("game/7", ""));
  }
}

// A launcher stub: the launched process starts the game from the folder and
// exits, so neither the entry nor the record's process says anything.
TEST_F(RunningTest, GameLeftRunningByAStubCountsThroughTheGroup) {
  const std::string game = (root_ / "game/7/game").string();
  fs::copy_file("/bin/sleep", game);
  platform::SpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "\"$0\" 30 &", game};
  req.env = platform::CurrentEnvironment();
  req.group = PlayerGroupName(Layout());
  auto stub = platform::Spawn(req);
  ASSERT_TRUE(stub.has_value()) << stub.error().text();
  group_ = stub->Pid();
  ASSERT_EQ(stub->Wait().value_or(-2), 0);
  Record(group_, (root_ / "game/7/stub").string());

  // The game may start a moment after the stub has gone.
  EXPECT_TRUE(Eventually([&] { return PlayerGroupRunsFrom(Layout(), "game/7"); }));
  EXPECT_FALSE(Signs("game/7", "stub"));
  EXPECT_FALSE(PlayerGroupRunsFrom(Layout(), "game/70"));
  EXPECT_TRUE(Inst().Running("game/7", "stub"));
  // Without a record the group is not known.
  fs::remove(Layout().LaunchRecordFile());
  EXPECT_FALSE(PlayerGroupRunsFrom(Layout(), "game/7"));
  Record(group_, (root_ / "game/7/stub").string());

  StopGroup();
  EXPECT_FALSE(PlayerGroupRunsFrom(Layout(), "game/7"));
  EXPECT_FALSE(Inst().Running("game/7", "stub"));
}

// A program that holds a file of the folder open, started by nobody we know.
TEST_F(RunningTest, FileHeldOpenCounts) {
  const std::string data = (root_ / "game/7/data.pak").string();
  ASSERT_TRUE(platform::WriteAtomic(data, "x").has_value());
  std::string sh = "/bin/sh", arg1 = "-c", arg2 = "exec 3<\"$0\"; exec sleep 30";
  char* argv[] = {sh.data(), arg1.data(), arg2.data(), const_cast<char*>(data.c_str()), nullptr};
  ASSERT_EQ(posix_spawn(&pid_, sh.c_str(), nullptr, nullptr, argv, environ), 0);
  EXPECT_FALSE(Signs("game/7", "data.pak"));  // not executed
  EXPECT_TRUE(Eventually([&] { return Inst().Running("game/7", ""); }));
  EXPECT_FALSE(Inst().Running("game/70", ""));
  Stop();
  EXPECT_FALSE(Inst().Running("game/7", ""));
}

}  // namespace
}  // namespace kvt
