/*
 * Checks FilesInUse against a small temporary folder tree while a real child process, or the test
 * process itself, holds one of its files. The fixture builds the tree afresh for each test and
 * starts children through a POSIX shell. Each child must be killed and reaped before the folder is
 * expected to be free again.
 */
#include "platform/files_in_use.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/fs.h"
#include "platform/spawn.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace kvt::platform {
namespace {

using namespace std::chrono_literals;

using test::Eventually;

class FilesInUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(dir_.Path("game/7/bin")).has_value());
    // Shares the prefix "game/7" with the folder under test, so a plain string-prefix comparison
    // would wrongly match it.
    ASSERT_TRUE(MakeDirs(dir_.Path("game/70")).has_value());
    ASSERT_TRUE(WriteFileDurably(dir_.Path("game/7/data.pak"), "data", 0644).has_value());
    std::filesystem::copy_file("/bin/sleep", dir_.Path("game/7/bin/player"));
  }
  // Starts /bin/sh -c script with arg as $0.
  Process Shell(const std::string& script, const std::string& arg) {
    SpawnRequest req;
    req.program = "/bin/sh";
    req.args = {"-c", script, arg};
    req.env = CurrentEnvironment();
    auto child = Spawn(req);
    EXPECT_TRUE(child.has_value()) << child.error().text();
    return std::move(*child);
  }
  const test::TempDir dir_{"in-use"};
};

TEST_F(FilesInUseTest, DescriptorOrRunningExecutableOfAnotherProcess) {
  // Both scripts end in exec, which keeps the shell's process id, so killing child.Pid() ends the
  // very process that holds the file.
  struct Case {
    const char* name;
    std::string script;
    std::string arg;
  } cases[] = {
      {"an open descriptor", "exec 3<\"$0\"; exec sleep 30", dir_.Path("game/7/data.pak")},
      {"a running executable", "exec \"$0\" 30", dir_.Path("game/7/bin/player")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process child = Shell(c.script, c.arg);
    // Polled, since Spawn may return before the shell has opened the file or replaced itself.
    EXPECT_TRUE(Eventually([&] { return FilesInUse(dir_.Path("game/7")); }));
    EXPECT_TRUE(FilesInUse(dir_.Path("game")));
    EXPECT_FALSE(FilesInUse(dir_.Path("game/70")));  // not inside game/7
    ::kill(child.Pid(), SIGKILL);
    (void)child.Wait();
    EXPECT_FALSE(FilesInUse(dir_.Path("game/7")));
  }
}

TEST_F(FilesInUseTest, OwnFilesAndMissingFoldersAreNot) {
  std::ifstream held(dir_.Path("game/7/data.pak"));
  ASSERT_TRUE(held.is_open());
  EXPECT_FALSE(FilesInUse(dir_.Path("game/7")));  // this process is left out
  EXPECT_FALSE(FilesInUse(dir_.Path("missing")));
}

}  // namespace
}  // namespace kvt::platform
