/*
 * Runs real processes from version folders and asks Installer::Running about them, so that the
 * lock test and the launch record meet what the system itself reports. Each test starts a copy of
 * sleep, writes a launch record where it needs one, and compares the answers for different folders
 * and entries. The fixture ends the process after each test, before its temporary folder goes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "install/installer.h"
#include "testing/temp_dir.h"
#include "platform/write_atomic.h"

extern char** environ;

namespace kvt {
namespace {

namespace fs = std::filesystem;

// A real process running from a version folder: a copy of sleep.
class RunningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "game/7");
    // The name begins with game/7, so a prefix comparison that leaves out the separator would take
    // one folder for the other.
    fs::create_directories(root_ / "game/70");
  }
  void TearDown() override { Stop(); }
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
      // Killing is not enough: until waitpid reaps it, the child stays a zombie whose pid still
      // exists. Resetting pid_ lets TearDown call this again after a test has stopped the process
      // itself.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  void Record(int64_t pid, const std::string& exe) {
    // The path goes into the JSON unescaped, so it must hold no quote or backslash.
    ASSERT_TRUE(platform::WriteAtomic(Layout().LaunchRecordFile(),
                            "{\"pid\":" + std::to_string(pid) + ",\"exe\":\"" + exe + "\"}")
                    .has_value());
  }
  test::TempDir temp_{"running"};
  // Initialised from temp_, which must therefore stay declared above it.
  fs::path root_ = temp_.Dir();
  InstallLayout Layout() const { return InstallLayout(root_.string()); }
  Installer Inst() const { return Installer(Layout(), {}); }
  pid_t pid_ = -1;
};

TEST_F(RunningTest, HookAnswersAlone) {
  const std::string exe = Start("game/7/player");
  Record(pid_, exe);
  // Both signs speak for game/7 and none for game/9, yet the hook's answer wins each time.
  const Installer hooked(Layout(), {}, {.after_file = {}, .before_commit = {}, .is_running = [](const std::string& dir) { return dir == "game/9"; }});
  EXPECT_FALSE(hooked.Running("game/7", "player"));
  EXPECT_TRUE(hooked.Running("game/9", "player"));
}

TEST_F(RunningTest, LockedEntryCounts) {
  Start("game/7/player");
  EXPECT_TRUE(Inst().Running("game/7", "player"));
  EXPECT_FALSE(Inst().Running("game/7", ""));  // no lock test, no record
  EXPECT_FALSE(Inst().Running("game/7", "missing.exe"));
}

TEST_F(RunningTest, LaunchRecordNamesLiveProcessInFolder) {
  const std::string exe = Start("game/70/player");
  Record(pid_, exe);
  EXPECT_TRUE(Inst().Running("game/70", ""));
  EXPECT_FALSE(Inst().Running("game/7", ""));  // game/7 does not hold game/70
  Record(pid_, (root_ / "game/70/other").string());
  EXPECT_FALSE(Inst().Running("game/70", ""));  // the pid now runs something else
  Record(pid_, exe);
  Stop();
  EXPECT_FALSE(Inst().Running("game/70", ""));  // exited
}

TEST_F(RunningTest, UnusableRecordsCountAsNotRunning) {
  const std::string exe = Start("game/7/player");
  // In turn: cut-off JSON, a zero pid, and a pid given as a string. The player really is running,
  // so the empty entry below is needed to keep the lock test from answering true.
  for (const std::string& text :
       {std::string("{"), std::string("{\"pid\":0,\"exe\":\"") + exe + "\"}",
        std::string("{\"pid\":\"1\",\"exe\":\"") + exe + "\"}"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(platform::WriteAtomic(Layout().LaunchRecordFile(), text).has_value());
    EXPECT_FALSE(Inst().Running("game/7", ""));
  }
}

}  // namespace
}  // namespace kvt
