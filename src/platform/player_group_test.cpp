#include "platform/player_group.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/file_kind.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace kvt::platform {
namespace {

using namespace std::chrono_literals;

using test::Eventually;

// A shell that starts a sleep in the background and exits, as a launcher
// stub starts the game: the sleep stays in the shell's group.
TEST(PlayerGroupTest, GroupKeepsWhatItsLeaderStartedAfterTheLeaderEnds) {
  const test::TempDir dir("group");
  SpawnRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "sleep 30 & echo $! >pid"};
  req.dir = dir.Path();
  req.env = CurrentEnvironment();
  req.group = "install";
  auto stub = Spawn(req);
  ASSERT_TRUE(stub.has_value()) << stub.error().text();
  const int leader = stub->Pid();
  ASSERT_EQ(stub->Wait().value_or(-2), 0);
  const auto sleeper = std::stoi(ReadFile(dir.Path("pid")).value_or("0"));
  const std::string sleep_image = ResolvedPath("/bin/sleep").value_or("?");

  ASSERT_TRUE(Eventually([&] {
    const GroupMembers m = ListPlayerGroup("", leader);
    return m.listed.size() == 1 && m.listed[0].image == sleep_image;
  }));
  const GroupMembers members = ListPlayerGroup("", leader);
  EXPECT_EQ(members.live, 1);
  EXPECT_EQ(members.listed[0].pid, static_cast<uint32_t>(sleeper));

  ::kill(-leader, SIGKILL);
  EXPECT_TRUE(Eventually([&] { return ListPlayerGroup("", leader).live == 0; }));
}

TEST(PlayerGroupTest, NoGroupAskedForNoneMade) {
  SpawnRequest req;
  req.program = "/bin/sleep";
  req.args = {"30"};
  req.env = CurrentEnvironment();
  auto child = Spawn(req);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  // It stays in our group, so none is led by its id.
  EXPECT_EQ(ListPlayerGroup("", child->Pid()).live, 0);
  EXPECT_EQ(ListPlayerGroup("", 0).live, 0);
  ::kill(child->Pid(), SIGKILL);
  (void)child->Wait();
}

}  // namespace
}  // namespace kvt::platform
