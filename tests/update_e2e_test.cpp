// bootstrap update against stores published with kvtstore: what a player's
// install goes through, from the first install to hostile stores, crashes,
// a running player and a second bootstrapper.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/process.h"
#include "platform/spawn.h"
#include "testing/fifo.h"
#include "testing/nginx_server.h"
#include "testing/release_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kRunningError[] =
    "the player is running from the install folder; quit it first (or use -wait)";

class UpdateTest : public ReleaseFixture {
 protected:
  Files First() {
    return {{"data/text.txt", Compressible(20000, 'a')},     // stored as raw DEFLATE
            {"data/blob.bin", Incompressible(50000, 1)},     // stored as is
            {"data/copy1.bin", Incompressible(3000, 2)},     // two files, one object
            {"data/copy2.bin", Incompressible(3000, 2)}};
  }
  ino_t Inode(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat(In(rel).c_str(), &st), 0) << rel;
    return st.st_ino;
  }
  // Starts the installed player of version folder dir; it sleeps.
  platform::Process StartPlayer(const std::string& dir) {
    platform::SpawnRequest req;
    req.program = In(dir + "/bin/player.exe").string();
    req.args = {"-sleep", "60s"};
    req.dir = In(dir).string();
    req.env = platform::CurrentEnvironment();
    auto p = platform::Spawn(req);
    EXPECT_TRUE(p.has_value()) << p.error().text();
    return std::move(*p);
  }
};

TEST_F(UpdateTest, InstallsKeepsUpToDateAndMovesThroughVersions) {
  Files files = First();
  ASSERT_EQ(Publish(files, "b1").code, 0);
  Ran r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("\nresult \\{\"buildId\":\"b1\",\"downloaded\":5,\"downloadedBytes\":[0-9]+,"
                        "\"files\":5,\"patched\":0,\"repaired\":0,\"reused\":0,\"seconds\":[0-9.e-]+,"
                        "\"upToDate\":false,\"version\":1\\}\n")))
      << r.err;
  EXPECT_NE(r.err.find("done: engine v1 (b1) installed: 5 files, 5 downloaded ("), std::string::npos);
  for (const auto& [rel, content] : files) EXPECT_EQ(Read("game/1/" + rel), content) << rel;
  EXPECT_EQ(Read("game/1/bin/player.exe"), player_);
  EXPECT_EQ(fs::status(In("game/1/bin/player.exe")).permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(fs::status(In("game/1/data/blob.bin")).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(std::regex_match(Read("launcher/state/current.json"),
                               std::regex("\\{\n  \"version\": 1,\n  \"buildId\": \"b1\",\n"
                                          "  \"dir\": \"game/1\",\n  \"entry\": \"bin/player.exe\",\n"
                                          "  \"installedAt\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n\\}")));
  EXPECT_FALSE(fs::exists(In("cache/downloads")));

  r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("\"upToDate\":true"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("done: engine v1 (b1) is up to date\n"), std::string::npos);

  files["data/text.txt"] = Compressible(20000, 'b');
  ASSERT_EQ(Publish(files, "b2").code, 0);
  r = Bootstrap({"install"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("\"downloaded\":1,"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"reused\":4,"), std::string::npos) << r.err;
  EXPECT_EQ(Inode("game/2/data/blob.bin"), Inode("game/1/data/blob.bin"));
  EXPECT_NE(Inode("game/2/data/text.txt"), Inode("game/1/data/text.txt"));
  EXPECT_EQ(Read("game/2/data/text.txt"), files["data/text.txt"]);
  EXPECT_NE(Read("launcher/state/current.json").find("\"previous\": {\n    \"version\": 1,\n    \"dir\": "
                                                     "\"game/1\",\n    \"buildId\": \"b1\",\n"),
            std::string::npos);

  files["data/new.txt"] = "three";
  ASSERT_EQ(Publish(files, "b3").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  EXPECT_FALSE(fs::exists(In("game/1")));
  EXPECT_TRUE(fs::exists(In("game/2")));
  EXPECT_EQ(Read("game/3/data/new.txt"), "three");
}

// A release large enough that the up-to-date check runs on several threads:
// a wrong size anywhere in the list, first slice or last, is still seen.
TEST_F(UpdateTest, UpToDateCheckOfManyFilesSeesAnyChangedFile) {
  Files files;
  for (int i = 0; i < 1500; ++i) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "data/%04d.txt", i);
    files[rel] = std::to_string(i);
  }
  ASSERT_EQ(Publish(files, "many").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  const Ran same = Bootstrap({"update"});
  ASSERT_EQ(same.code, 0) << same.err;
  EXPECT_NE(same.err.find("is up to date"), std::string::npos) << same.err;
  for (const char* rel : {"data/0000.txt", "data/1499.txt"}) {
    SCOPED_TRACE(rel);
    std::ofstream(In(std::string("game/1/") + rel), std::ios::app) << "!";
    const Ran r = Bootstrap({"update"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("\"downloaded\":1,"), std::string::npos) << r.err;
    EXPECT_EQ(Read(std::string("game/1/") + rel), files[rel]);
  }
}

TEST_F(UpdateTest, RebuildsCurrentVersionAndDropsStrays) {
  ASSERT_EQ(Publish(First(), "b1").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  fs::remove(In("game/1/data/blob.bin"));
  std::ofstream(In("game/1/data/stray.txt")) << "not signed";
  // A leftover of an earlier rebuild holding a stray of its own.
  fs::create_directories(In("game/1.rebuild/data"));
  std::ofstream(In("game/1.rebuild/data/.kvt-0123456789abcdef.tmp")) << "x";
  const Ran r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("\"downloaded\":1,"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"reused\":4,"), std::string::npos) << r.err;
  EXPECT_EQ(Read("game/1/data/blob.bin"), First()["data/blob.bin"]);
  EXPECT_FALSE(fs::exists(In("game/1/data/stray.txt")));
  EXPECT_FALSE(fs::exists(In("game/1/data/.kvt-0123456789abcdef.tmp")));
  EXPECT_FALSE(fs::exists(In("game/1.rebuild")));
}

// Names as long as the file system holds install, update and repair: the
// installer's temporary files never lengthen a name.
TEST_F(UpdateTest, NamesAsLongAsTheFileSystemAllowsInstallAndRepair) {
  const std::string longest = "data/" + std::string(251, 'n') + ".bin";  // a 255-byte name
  Files files = First();
  files[longest] = Compressible(5000, 'l');
  ASSERT_EQ(Publish(files, "b1").code, 0);
  Ran r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Read("game/1/" + longest), files[longest]);

  fs::remove(In("game/1/" + longest));
  std::ofstream(In("game/1/" + longest)) << "damaged";
  r = Bootstrap({"repair"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Read("game/1/" + longest), files[longest]);

  files[longest] = Compressible(6000, 'm');
  ASSERT_EQ(Publish(files, "b2").code, 0);
  r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Read("game/2/" + longest), files[longest]);
}

TEST_F(UpdateTest, HealsRebuildInterruptedBetweenItsRenames) {
  ASSERT_EQ(Publish(First(), "b1").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  // As if the process died after the version folder took its ".old-" name
  // and before the complete rebuild folder took its place.
  fs::copy(In("game/1"), In("game/1.rebuild"), fs::copy_options::recursive);
  fs::rename(In("game/1"), In("game/1.old-0abc"));
  const Ran r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Read("game/1/data/blob.bin"), First()["data/blob.bin"]);
  EXPECT_FALSE(fs::exists(In("game/1.old-0abc")));
  EXPECT_EQ(Bootstrap({"update"}).code, 0);
}

TEST_F(UpdateTest, CorruptObjectIsRefusedAndInstallStaysIntact) {
  Files files = First();
  ASSERT_EQ(Publish(files, "b1").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  const auto before = Listing();
  files["data/evil.bin"] = Incompressible(4096, 9);
  ASSERT_EQ(Publish(files, "b2").code, 0);
  std::string bad = Incompressible(4096, 10);  // same length, other bytes
  WriteAll(ObjectOf(files["data/evil.bin"]), bad);

  const Ran r = Bootstrap({"update"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("ERROR HashMismatch: data/evil.bin: downloaded object does not match the signed hash\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(In("game/2.partial/data/evil.bin")));
  EXPECT_FALSE(fs::exists(In("cache/downloads/" + ObjectOf(files["data/evil.bin"]).filename().string() + ".part")));
  auto after = Listing();
  std::erase_if(after, [](const auto& kv) { return kv.first.starts_with("game/2.partial"); });
  EXPECT_EQ(after, before);
}

// A FIFO in a folder store, or as the trust anchor, would block the open of
// an ordinary read for ever, holding the install's lock and deaf to
// SIGTERM; it fails at once instead (a hang hangs the test), and the next
// run, with the file back, finds the lock free.
TEST_F(UpdateTest, FifoInTheStoreOrAsTheAnchorFailsAtOnce) {
  Files files = First();
  files["data/empty.txt"] = "";  // an object of size 0, as a FIFO's size reads
  ASSERT_EQ(Publish(files, "b1").code, 0);
  // The object first: once installed, the update reads no object.
  for (const fs::path& at :
       {ObjectOf(""), store_ / "timestamp.kvtm", store_ / "root/1.kvtm"}) {
    SCOPED_TRACE(at.string());
    const fs::path aside = store_ / "aside";
    fs::rename(at, aside);
    ASSERT_TRUE(MakeFifo(at));
    const Ran r = Bootstrap({"update"});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find(at.string() + " is not a regular file"), std::string::npos) << r.err;
    fs::remove(at);
    fs::rename(aside, at);
    const Ran again = Bootstrap({"update"});
    EXPECT_EQ(again.code, 0) << again.err;
  }
}

TEST_F(UpdateTest, KilledDownloadResumesOnNextRun) {
  fs::create_directories(base_ / "nginx");
  test::NginxServer nginx(store_.string(), (base_ / "nginx").string());
  nginx.SetRateLimit(256 * 1024);
  std::string error;
  if (!fs::exists(test::NginxServer::kBinary)) GTEST_SKIP() << "no nginx";
  ASSERT_TRUE(nginx.Start(&error)) << error;
  store_url_ = nginx.URL("/");
  Files files = First();
  files["data/big.bin"] = Incompressible(1 << 20, 5);
  ASSERT_EQ(Publish(files, "b1").code, 0);

  auto proc = StartBootstrap({"update"});
  ASSERT_TRUE(proc.has_value());
  const fs::path part = In("cache/downloads/" + ObjectOf(files["data/big.bin"]).filename().string() + ".part");
  for (int i = 0; i < 600 && !(fs::exists(part) && fs::file_size(part) > 100000); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(fs::file_size(part), 100000u);
  ::kill(proc->Pid(), SIGKILL);
  (void)proc->Wait();
  const auto partial = fs::file_size(part);
  ASSERT_LT(partial, files["data/big.bin"].size());

  const Ran r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Read("game/1/data/big.bin"), files["data/big.bin"]);
  EXPECT_NE(nginx.AccessLog().find(" 206 GET /" + fs::relative(ObjectOf(files["data/big.bin"]), store_).string()),
            std::string::npos)
      << nginx.AccessLog();
}

TEST_F(UpdateTest, RunningPlayerBlocksRebuildButNotNewVersion) {
  Files files = First();
  ASSERT_EQ(Publish(files, "b1").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  platform::Process player = StartPlayer("game/1");
  fs::remove(In("game/1/data/blob.bin"));

  Ran r = Bootstrap({"update"});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_NE(r.err.find("error: committing game/1 ERROR " + std::string(kRunningError) + "\n"), std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(In("game/1.rebuild/data/blob.bin")));

  // With -wait, the update completes once the player has quit.
  std::thread quitter([&] {
    std::this_thread::sleep_for(2500ms);
    ::kill(player.Pid(), SIGKILL);
    (void)player.Wait();
  });
  r = Bootstrap({"-wait", "30s", "update"});
  quitter.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Read("game/1/data/blob.bin"), files["data/blob.bin"]);

  // A new version does not wait for the player of the old one.
  platform::Process again = StartPlayer("game/1");
  files["data/text.txt"] = "version two";
  ASSERT_EQ(Publish(files, "b2").code, 0);
  r = Bootstrap({"update"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Read("game/2/data/text.txt"), "version two");
  EXPECT_TRUE(fs::exists(In("game/1/bin/player.exe")));
  ::kill(again.Pid(), SIGKILL);
  (void)again.Wait();
}

// A launcher stub: the entry starts the game, another program of the
// version, and exits at once. Neither the entry nor the launched process
// says anything then; the game still keeps its version folder.
TEST_F(UpdateTest, GameStartedByALauncherStubKeepsItsFolder) {
  Files files = First();
  files["bin/game.exe"] = player_;
  ASSERT_EQ(Publish(files, "b1").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  const std::string record = (base_ / "game-record.json").string();
  Ran r = Bootstrap({"launch", "--", "-stub", "game.exe", "-record", record, "-sleep", "60s"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch m;
  const std::string launch = Read("launcher/state/launch.json");
  ASSERT_TRUE(std::regex_search(launch, m, std::regex("\"pid\":(\\d+)"))) << launch;
  const auto stub = static_cast<uint32_t>(std::stoul(m[1]));
  // The game writes its record once it runs.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  const std::string game_record = ReadAll(record);
  ASSERT_TRUE(std::regex_search(game_record, m, std::regex("\"pid\":(\\d+)\\}"))) << game_record;
  const auto game = static_cast<uint32_t>(std::stoul(m[1]));
  struct KillOnExit {
    uint32_t pid;
    ~KillOnExit() { ::kill(static_cast<pid_t>(pid), SIGKILL); }
  } stop_game{game};
  const std::string stub_exe = In("game/1/bin/player.exe").string();
  for (int i = 0; i < 500 && platform::ProcessAlive(stub, stub_exe); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(platform::ProcessAlive(stub, stub_exe));
  ASSERT_TRUE(platform::ProcessAlive(game, In("game/1/bin/game.exe").string()));

  // A rebuild of the game's folder waits for it.
  fs::remove(In("game/1/data/blob.bin"));
  r = Bootstrap({"update"});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_NE(r.err.find(std::string(" ERROR ") + kRunningError + "\n"), std::string::npos) << r.err;

  // Two new versions: after the second, game/1 is neither current nor
  // previous, and the clean-up leaves it whole while the game runs.
  files["data/text.txt"] = "version two";
  ASSERT_EQ(Publish(files, "b2").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  files["data/text.txt"] = "version three";
  ASSERT_EQ(Publish(files, "b3").code, 0);
  r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Read("game/3/data/text.txt"), "version three");
  EXPECT_FALSE(fs::exists(In("game/1.rebuild")));
  for (const std::string rel :
       {"bin/player.exe", "bin/game.exe", "data/text.txt", "data/copy1.bin"}) {
    EXPECT_TRUE(fs::exists(In("game/1/" + rel))) << rel;
  }

  // Once the game has ended, the next clean-up takes the folder.
  ::kill(static_cast<pid_t>(game), SIGKILL);
  for (int i = 0; i < 500 && platform::ProcessAlive(game, In("game/1/bin/game.exe").string());
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  files["data/text.txt"] = "version four";
  ASSERT_EQ(Publish(files, "b4").code, 0);
  r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(In("game/1")));
  EXPECT_FALSE(fs::exists(In("game/2")));
  EXPECT_TRUE(fs::exists(In("game/3")));
}

TEST_F(UpdateTest, TwoBootstrappersOnOneInstallFolder) {
  Files files = First();
  files["data/big.bin"] = Incompressible(4 << 20, 7);
  ASSERT_EQ(Publish(files, "b1").code, 0);
  Ran a, b;
  std::thread first([&] { a = Bootstrap({"update"}); });
  std::thread second([&] { b = Bootstrap({"update"}); });
  first.join();
  second.join();
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(b.code, 0) << b.err;
  for (const auto& [rel, content] : files) EXPECT_EQ(Read("game/1/" + rel), content) << rel;
  EXPECT_EQ(Bootstrap({"verify"}).code, 0);
}

}  // namespace
}  // namespace kvt::test
