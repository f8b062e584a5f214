// Pulling the plug on the bootstrapper: SIGKILL at a random moment of an
// update (to a new version, and back to the signed version after a
// rollback), of a repair, of a rollback and of a start that puts a staged
// bootstrapper in its own place (both ways: replacing its file in one
// rename, and, as on Windows, moving it aside first), then the same command
// again.
// Whatever the kill interrupted, the next run ends well, verify finds
// nothing wrong, current.json names a complete version and the player
// starts. The moments come from a seeded generator whose seed is printed;
// KVT_CRASH_SEED=<seed> replays a failing sequence. The same for kvtstore:
// a publish killed at a random moment leaves a store that checks and that
// clients update from, and the same publish again finishes the release.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "crypto/sha256.h"
#include "platform/environment.h"
#include "platform/spawn.h"
#include "release/content_address.h"
#include "testing/nginx_server.h"
#include "testing/release_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Rounds of the six operations: 54 kills in all.
constexpr int kRounds = 9;

// One operation to interrupt: its command, the install folder it starts
// from, how long it takes when left alone, and the program that runs it
// when not build/bin/bootstrap.
struct Operation {
  std::string name;
  std::vector<std::string> args;
  fs::path start;
  std::chrono::nanoseconds took{};
  fs::path exe{};
  // exe moves aside before the staged bootstrapper takes its name, so a
  // kill may leave nothing there; the program set aside then puts itself
  // back when started, as docs/windows.md tells front ends to do.
  bool moves_aside = false;
};

class CrashTest : public ReleaseFixture {
 protected:
  static Files Version(int n) {
    return {{"data/a.bin", Incompressible(200'000, n)},
            {"data/b.txt", Compressible(100'000, static_cast<char>('a' + n))},
            {"data/c.bin", Incompressible(150'000, 10 + n)},
            {"data/same.bin", Incompressible(50'000, 99)}};
  }

  void Restore(const fs::path& from) {
    fs::remove_all(install_);
    fs::copy(from, install_, fs::copy_options::recursive);
  }
  void Save(const fs::path& to) { fs::copy(install_, to, fs::copy_options::recursive); }

  Ran Run(const Operation& op) {
    return op.exe.empty() ? Bootstrap(op.args) : RunBinary(op.exe.string(), BootstrapArgs(op.args));
  }
  Ran Timed(Operation& op) {
    const auto start = std::chrono::steady_clock::now();
    Ran r = Run(op);
    op.took = std::chrono::steady_clock::now() - start;
    return r;
  }

  // Starts the operation and kills it after delay (or reaps it when it
  // ended before that). Returns whether the kill cut the run short.
  bool KillAfter(const Operation& op, std::chrono::nanoseconds delay) {
    auto proc = StartBootstrap(op.args, op.exe.string());
    EXPECT_TRUE(proc.has_value()) << proc.error().text();
    if (!proc) return false;
    std::this_thread::sleep_for(delay);
    ::kill(proc->Pid(), SIGKILL);
    const auto code = proc->Wait();
    return code && *code == -1;
  }

  // What every run after a crash must leave: the signed version installed
  // and intact, a current.json that names a complete version folder inside
  // the install, and a player that starts.
  void ExpectHealthy() {
    Ran r = Bootstrap({"update"});
    EXPECT_EQ(r.code, 0) << r.err;
    r = Bootstrap({"verify"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const auto doc = nlohmann::json::parse(Read("launcher/state/current.json"), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << Read("launcher/state/current.json");
    ASSERT_TRUE(doc.contains("dir") && doc["dir"].is_string() && doc.contains("entry") &&
                doc["entry"].is_string());
    const std::string dir = doc["dir"];
    EXPECT_TRUE(dir.starts_with("game/") && dir.find("..") == std::string::npos) << dir;
    EXPECT_TRUE(fs::is_directory(In(dir))) << dir;
    EXPECT_EQ(Read(dir + "/" + std::string(doc["entry"])), player_);
    r = Bootstrap({"-wait-exit", "launch", "--", "-exit", "7"});
    EXPECT_EQ(r.code, 7) << r.err;
  }
};

TEST_F(CrashTest, KilledAtAnyMomentTheNextRunRecovers) {
  if (!fs::exists(NginxServer::kBinary)) GTEST_SKIP() << "no nginx";
  unsigned seed = std::random_device{}();
  if (const char* fixed = std::getenv("KVT_CRASH_SEED"))
    seed = static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
  std::cout << "crash seed " << seed << " (replay with KVT_CRASH_SEED=" << seed << ")\n";
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("crash seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  // Version 1 comes from the folder store; the rest through nginx, slowed
  // down so that a kill can land in the middle of a download.
  ASSERT_EQ(Publish(Version(1), "b1").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  fs::create_directories(base_ / "nginx");
  NginxServer nginx(store_.string(), (base_ / "nginx").string());
  nginx.SetRateLimit(1 << 20);
  std::string error;
  ASSERT_TRUE(nginx.Start(&error)) << error;
  store_url_ = nginx.URL("/");

  Operation update{"update", {"update"}, base_ / "start-update"};
  Operation repair{"repair", {"repair"}, base_ / "start-repair"};
  Operation rollback{"rollback", {"rollback"}, base_ / "start-rollback"};
  // After a rollback the signed version's folder is the previous one; the
  // update takes it back as its staging folder by a rename.
  Operation back{"update after rollback", {"update"}, base_ / "start-back"};

  Save(update.start);  // version 1 installed, version 2 about to be published
  Files v2 = Version(2);
  v2["data/d.bin"] = Incompressible(100'000, 4);
  ASSERT_EQ(Publish(v2, "b2").code, 0);
  Ran r = Timed(update);
  ASSERT_EQ(r.code, 0) << r.err;

  Save(rollback.start);  // version 2 installed, version 1 kept as previous
  r = Timed(rollback);
  ASSERT_EQ(r.code, 0) << r.err;
  Save(back.start);  // version 1 current again, version 2 kept as previous
  r = Timed(back);
  ASSERT_EQ(r.code, 0) << r.err;

  Restore(rollback.start);
  fs::remove(In("game/2/data/a.bin"));
  fs::resize_file(In("game/2/data/c.bin"), 1000);
  {
    std::fstream f(In("game/2/data/d.bin"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(5000);
    f.put('!');
  }
  Save(repair.start);  // version 2 installed with three damaged files
  r = Timed(repair);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_NE(r.out.find("REPAIRED data/a.bin (missing)\n"), std::string::npos) << r.out;

  // A copy of this bootstrapper in the install folder with another build
  // staged beside it: its next start swaps that in and runs it.
  Restore(back.start);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);  // the signed version installed and whole
  Operation apply{"self-update at start", {"verify"}, base_ / "start-apply", {}, In("bootstrap")};
  const std::string next = ReadAll(BinaryPath("bootstrap")) + "\nanother build\n";
  fs::copy_file(BinaryPath("bootstrap"), apply.exe);
  ASSERT_TRUE(WriteAll(In("bootstrap.new"), next));
  fs::permissions(In("bootstrap.new"), fs::perms::owner_all, fs::perm_options::add);
  ASSERT_TRUE(WriteAll(In("launcher/state/selfupdate.json"),
                       "{\"hash\":\"" + Hex(Sha256Sum(next)) + "\",\"size\":" + std::to_string(next.size()) +
                           ",\"version\":1}"));
  Save(apply.start);
  r = Timed(apply);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(ReadAll(apply.exe) == next) << "the staged bootstrapper was not swapped in";

  // The same with the bootstrapper built to swap the Windows way.
  Restore(back.start);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  Operation aside{"self-update at start, moving aside first",
                  {"verify"},
                  base_ / "start-aside",
                  {},
                  In("bootstrap"),
                  true};
  const std::string next_aside = ReadAll(BinaryPath("bootstrap-move-aside")) + "\nanother build\n";
  fs::copy_file(BinaryPath("bootstrap-move-aside"), aside.exe);
  ASSERT_TRUE(WriteAll(In("bootstrap.new"), next_aside));
  fs::permissions(In("bootstrap.new"), fs::perms::owner_all, fs::perm_options::add);
  ASSERT_TRUE(WriteAll(In("launcher/state/selfupdate.json"),
                       "{\"hash\":\"" + Hex(Sha256Sum(next_aside)) +
                           "\",\"size\":" + std::to_string(next_aside.size()) + ",\"version\":1}"));
  Save(aside.start);
  r = Timed(aside);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(ReadAll(aside.exe) == next_aside) << "the staged bootstrapper was not swapped in";

  const std::vector<Operation*> operations = {&update, &back, &repair, &rollback, &apply, &aside};
  std::map<std::string, int> cut_short;
  std::map<std::string, int> emptied;  // runs that left nothing at exe
  for (int round = 0; round < kRounds; ++round) {
    for (const Operation* op : operations) {
      // The moment as a share of the undisturbed run, so a replay on a
      // slower or faster machine hits the same stage; a little past its end,
      // so some kills find it finished.
      const double at = std::uniform_real_distribution<double>(0, 1.25)(rng);
      const auto delay = std::chrono::nanoseconds(
          static_cast<int64_t>(at * static_cast<double>(op->took.count())));
      SCOPED_TRACE(op->name + " killed at " + std::to_string(at) + " of its run (" +
                   std::to_string(delay.count() / 1'000'000) + " ms), round " +
                   std::to_string(round));
      Restore(op->start);
      cut_short[op->name] += KillAfter(*op, delay) ? 1 : 0;
      if (HasFailure()) return;
      if (!op->exe.empty()) {
        // Whatever the kill cut short, a whole program answers at its path,
        // or (moving aside first) the one set aside does and puts a
        // program back there.
        const fs::path old = op->exe.string() + ".old";
        if (op->moves_aside && !fs::exists(op->exe)) {
          ++emptied[op->name];
          ASSERT_TRUE(fs::exists(old)) << "no bootstrapper left, nor one set aside";
          const Ran recovered = RunBinary(old.string(), {"version"});
          EXPECT_EQ(recovered.code, 0) << recovered.err;
        }
        ASSERT_TRUE(fs::exists(op->exe)) << "no bootstrapper left";
        EXPECT_EQ(RunBinary(op->exe.string(), {"version"}).code, 0);
        for (const auto& e : fs::directory_iterator(install_)) {
          const std::string name = e.path().filename().string();
          EXPECT_FALSE(name.ends_with(".old.old") || name.ends_with(".old.new") ||
                       name.ends_with(".new.old") || name.ends_with(".new.new"))
              << name;
        }
      }
      r = Run(*op);
      EXPECT_EQ(r.code, 0) << r.err;
      if (!op->exe.empty()) {
        EXPECT_TRUE(ReadAll(op->exe) == (op->moves_aside ? next_aside : next))
            << "the staged bootstrapper is not in place";
      }
      ExpectHealthy();
      if (HasFailure()) return;  // the seed and the trace above name the case to replay
    }
  }
  for (const Operation* op : operations) {
    std::cout << op->name << ": " << op->took.count() / 1'000'000 << " ms undisturbed, "
              << cut_short[op->name] << " of " << kRounds << " runs killed before their end";
    if (op->moves_aside) std::cout << ", " << emptied[op->name] << " leaving nothing at its path";
    std::cout << "\n";
  }
}

// Files of the store that are not temporary, with their contents.
std::map<std::string, std::string> LeftoversIn(const fs::path& store) {
  std::map<std::string, std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") && name != ".kvtstore.lock") found[e.path().string()] = name;
  }
  return found;
}

TEST_F(CrashTest, PublishKilledAtAnyMomentLeavesAStoreClientsFollow) {
  unsigned seed = std::random_device{}();
  if (const char* fixed = std::getenv("KVT_CRASH_SEED"))
    seed = static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
  std::cout << "crash seed " << seed << " (replay with KVT_CRASH_SEED=" << seed << ")\n";
  SCOPED_TRACE("crash seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  ASSERT_EQ(Publish(Version(1), "b1").code, 0);
  ASSERT_EQ(Bootstrap({"update"}).code, 0);
  const fs::path store_start = base_ / "start-store", install_start = base_ / "start-install";
  fs::copy(store_, store_start, fs::copy_options::recursive);
  Save(install_start);

  // Version 2 changes files that version 1 has, so the publish also makes
  // patches and their index.
  const fs::path release = base_ / "release-killed";
  Files v2 = Version(2);
  v2["bin/player.exe"] = player_;
  v2["data/d.bin"] = Incompressible(300'000, 4);
  for (const auto& [rel, content] : v2) ASSERT_TRUE(WriteAll(release / rel, content));
  const std::vector<std::string> publish = {
      "publish", "-store", store_.string(), "-keys", (base_ / "keys").string(), "-build-id", "b2",
      "player-windows-amd64=" + release.string(), "-entry", "bin/player.exe"};
  const auto restore = [&] {
    fs::remove_all(store_);
    fs::copy(store_start, store_, fs::copy_options::recursive);
    Restore(install_start);
  };
  const auto check = [&] {
    return RunBinary(BinaryPath("kvtstore"), {"check", "-store", store_.string(), "-anchor",
                                              (store_ / "root/1.kvtm").string()});
  };
  const auto start = std::chrono::steady_clock::now();
  Ran r = RunBinary(BinaryPath("kvtstore"), publish);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.code, 0) << r.err;

  int cut_short = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double at = std::uniform_real_distribution<double>(0, 1.25)(rng);
    const auto delay = std::chrono::nanoseconds(static_cast<int64_t>(
        at * static_cast<double>(std::chrono::nanoseconds(took).count())));
    SCOPED_TRACE("publish killed at " + std::to_string(at) + " of its run, round " +
                 std::to_string(round));
    restore();
    platform::SpawnRequest req{BinaryPath("kvtstore"), publish, base_.string(),
                               platform::CurrentEnvironment()};
    auto proc = platform::Spawn(req);
    ASSERT_TRUE(proc.has_value()) << proc.error().text();
    std::this_thread::sleep_for(delay);
    ::kill(proc->Pid(), SIGKILL);
    const auto code = proc->Wait();
    cut_short += code && *code == -1 ? 1 : 0;

    // Whatever the kill cut short, the store checks with one release or
    // the other, and a client updates to it.
    r = check();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    r = Bootstrap({"update"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Bootstrap({"verify"}).code, 0);

    // The same publish again finishes the release and clears what the
    // killed one left.
    r = RunBinary(BinaryPath("kvtstore"), publish);
    const bool landed_before = r.code == 1 && r.err.find("nothing changed") != std::string::npos;
    EXPECT_TRUE(r.code == 0 || landed_before) << r.err;
    EXPECT_EQ(LeftoversIn(store_), (std::map<std::string, std::string>{}));
    r = check();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    r = Bootstrap({"update"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Read("game/2/data/d.bin"), v2["data/d.bin"]);
    if (HasFailure()) return;
  }
  std::cout << "publish: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms undisturbed, " << cut_short << " of " << kRounds
            << " runs killed before their end\n";
}

}  // namespace
}  // namespace kvt::test
