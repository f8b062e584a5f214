// The player group and the files-in-use probe against the real system (under
// wine in CI). The processes are this test program itself, run with a
// filter that selects GroupChild.Run, which acts as a launcher stub or as
// the game it starts.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/files_in_use.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/player_group.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "platform/windows/win32.h"
#include "testing/eventually.h"

namespace kvt::platform {
namespace {

using namespace std::chrono_literals;

constexpr char kChildFilter[] = "--gtest_filter=GroupChild.Run";

using test::Eventually;

bool SamePath(std::string_view a, std::string_view b) {
  const std::wstring wa = win::Widen(a), wb = win::Widen(b);
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

void Terminate(uint32_t pid) {
  win::Handle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) return;
  ::TerminateProcess(process.get(), 1);
  ::WaitForSingleObject(process.get(), 10000);
}

// The child's side: KVT_GROUP_CHILD=stub starts the game (this program
// again, as "game") with the game's id written to KVT_GROUP_PID_FILE, and
// exits; "game" sleeps until it is ended.
TEST(GroupChild, Run) {
  const char* mode = std::getenv("KVT_GROUP_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "only as the child of PlayerGroupWindowsTest";
  if (std::string(mode) == "game") {
    ::Sleep(60000);
    ::ExitProcess(0);
  }
  const auto self = ExecutablePath();
  SpawnRequest req;
  req.program = self.value_or("");
  req.args = {kChildFilter};
  for (const std::string& e : CurrentEnvironment()) {
    if (!e.starts_with("KVT_GROUP_CHILD=")) req.env.push_back(e);
  }
  req.env.push_back("KVT_GROUP_CHILD=game");
  auto game = Spawn(req);
  if (!game) ::ExitProcess(3);
  const char* pid_file = std::getenv("KVT_GROUP_PID_FILE");
  if (pid_file == nullptr ||
      !WriteFileDurably(pid_file, std::to_string(game->Pid()), 0644).has_value()) {
    ::ExitProcess(4);
  }
  ::ExitProcess(0);
}

class PlayerGroupWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, tmp), 0u);
    dir_ = JoinPath(
        {win::Narrow(tmp), std::string("kvt-group-") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name()});
    ASSERT_TRUE(RemoveAll(dir_).has_value());
    ASSERT_TRUE(MakeDirs(dir_).has_value());
  }
  void TearDown() override {
    if (game_ != 0) Terminate(game_);
    (void)RemoveAll(dir_);
  }
  std::string Path(std::string_view rel) { return JoinPath({dir_, rel}); }
  // Starts program as a launcher stub in the group and returns the id of
  // the game it left running.
  uint32_t StartStub(const std::string& program, const std::string& group) {
    SpawnRequest req;
    req.program = program;
    req.args = {kChildFilter};
    req.env = CurrentEnvironment();
    req.env.push_back("KVT_GROUP_CHILD=stub");
    req.env.push_back("KVT_GROUP_PID_FILE=" + Path("game.pid"));
    req.group = group;
    auto stub = Spawn(req);
    EXPECT_TRUE(stub.has_value()) << stub.error().text();
    if (!stub) return 0;
    EXPECT_EQ(stub->Wait().value_or(-1), 0);
    game_ = static_cast<uint32_t>(std::stoul(ReadFile(Path("game.pid")).value_or("0")));
    return game_;
  }
  std::string dir_;
  uint32_t game_ = 0;
};

TEST_F(PlayerGroupWindowsTest, GameLeftByAStubStaysInTheJob) {
  const auto self = ExecutablePath();
  ASSERT_TRUE(self.has_value());
  const std::string group = "Local\\kvt-test-group-" + std::to_string(CurrentPid());
  EXPECT_EQ(ListPlayerGroup(group, 0).live, 0);  // no such job yet
  const uint32_t game = StartStub(*self, group);
  ASSERT_NE(game, 0u);

  const GroupMembers members = ListPlayerGroup(group, 0);
  ASSERT_EQ(members.listed.size(), 1u);
  EXPECT_EQ(members.live, 1);
  EXPECT_EQ(members.listed[0].pid, game);
  EXPECT_TRUE(SamePath(members.listed[0].image, *self)) << members.listed[0].image;
  EXPECT_EQ(ListPlayerGroup("Local\\kvt-test-group-other", 0).live, 0);

  Terminate(game);
  game_ = 0;
  EXPECT_TRUE(Eventually([&] { return ListPlayerGroup(group, 0).live == 0; }));
}

TEST_F(PlayerGroupWindowsTest, FilesHeldOpenOrRunningAreInUse) {
  ASSERT_TRUE(WriteFileDurably(Path("data.pak"), "data", 0644).has_value());
  EXPECT_FALSE(FilesInUse(dir_));
  {
    // Any handle counts, ours too, however much it shares.
    win::Handle held(::CreateFileW(win::SysPath(Path("data.pak")).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());
    EXPECT_TRUE(FilesInUse(dir_));
  }
  EXPECT_FALSE(FilesInUse(dir_));

  // A game running from the folder, with no handle of ours on it.
  const auto self = ExecutablePath();
  ASSERT_TRUE(self.has_value());
  ASSERT_TRUE(MakeDirs(Path("bin")).has_value());
  ASSERT_TRUE(
      ::CopyFileW(win::SysPath(*self).c_str(), win::SysPath(Path("bin/game.exe")).c_str(), FALSE));
  const uint32_t game = StartStub(Path("bin/game.exe"), "");
  ASSERT_NE(game, 0u);
  EXPECT_TRUE(Eventually([&] { return FilesInUse(dir_); }));
  EXPECT_FALSE(FilesInUse(Path("missing")));
  Terminate(game);
  game_ = 0;
  EXPECT_TRUE(Eventually([&] { return !FilesInUse(dir_); }));
}

}  // namespace
}  // namespace kvt::platform
