// An update onto a full disk fails with an error that names the problem,
// and the version installed before stays as it was and starts. Two ways to
// run out of room: a small file system mounted over the install folder,
// where this process is allowed to mount one, and a limit on the size of
// any file the bootstrapper writes, which works everywhere.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>

#include "testing/release_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

class DiskFullTest : public ReleaseFixture {
 protected:
  void TearDown() override {
    Unmount();
    ReleaseFixture::TearDown();
  }

  // Mounts a 12 MiB file system over the empty install folder; false when
  // this process may not mount one.
  bool MountSmallFileSystem() {
    if (::mount("tmpfs", install_.c_str(), "tmpfs", 0, "size=12m,mode=0755") != 0) {
      std::cout << "no small file system: mount: " << std::strerror(errno) << "\n";
      return false;
    }
    mounted_ = true;
    return true;
  }
  void Unmount() {
    if (mounted_) ::umount2(install_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

  // Fills the install's file system until about `left` bytes are free.
  void FillLeaving(int64_t left) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(install_.c_str(), &st), 0);
    const auto free_bytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    ASSERT_GT(free_bytes, left);
    std::ofstream(In("filler"), std::ios::binary)
        << std::string(static_cast<size_t>(free_bytes - left), 'f');
  }

  static Files Version(int n) {
    Files files = {{"data/a.bin", Incompressible(20'000, n)}};
    if (n == 2) files["data/big.bin"] = Incompressible(3 << 20, 42);
    return files;
  }

  bool mounted_ = false;
};

// Every file takes whole blocks of the disk: 1,500 files of 100 bytes need
// about 6 MiB, not 150 KB. The update is refused before it writes a file,
// so it neither fills the disk nor leaves anything that stands in the way
// of the same update once there is room.
TEST_F(DiskFullTest, ManySmallFilesAreCountedByTheBlocksTheyTake) {
  Files files;
  for (int i = 0; i < 1500; ++i) files["data/" + std::to_string(i) + ".txt"] = std::string(100, 'a' + i % 26);
  ASSERT_EQ(Publish(files, "small").code, 0);
  if (::mount("tmpfs", install_.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
    GTEST_SKIP() << "no small file system: mount: " << std::strerror(errno);
  }
  mounted_ = true;

  Ran r = Bootstrap({"update"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(" ERROR not enough disk space in .*: \\d+ bytes needed, \\d+ bytes free\n")))
      << r.err;
  for (const auto& [rel, content] : Listing()) {
    EXPECT_FALSE(rel.starts_with("game/") && content != "dir") << rel << " was written";
  }

  ASSERT_EQ(::mount("tmpfs", install_.c_str(), "tmpfs", MS_REMOUNT, "size=16m,mode=0755"), 0) << std::strerror(errno);
  r = Bootstrap({"update"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Read("game/1/data/1499.txt"), files["data/1499.txt"]);
}

TEST_F(DiskFullTest, UpdateOntoAFullDiskFailsAndKeepsThePreviousVersion) {
  // Version 1 stays installable from a copy of the store as it was then.
  ASSERT_EQ(Publish(Version(1), "b1").code, 0);
  fs::copy(store_, base_ / "store-v1", fs::copy_options::recursive);
  ASSERT_EQ(Publish(Version(2), "b2").code, 0);

  struct Case {
    std::string name;
    std::function<bool()> make_room_scarce;  // false: the case cannot run here
    std::function<Ran(const std::vector<std::string>&)> run;
    std::function<void()> make_room;
  } cases[] = {
      {"small file system", [&] { return MountSmallFileSystem(); },
       [&](const std::vector<std::string>& args) { return Bootstrap(args); },
       [&] { fs::remove(In("filler")); }},
      {"file-size limit", [] { return true; },
       [&](const std::vector<std::string>& args) {
         return RunBinaryWithFileLimit(BinaryPath("bootstrap"), BootstrapArgs(args), 1 << 20);
       },
       [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unmount();
    fs::remove_all(install_);
    fs::create_directories(install_);
    if (!c.make_room_scarce()) continue;

    store_url_ = (base_ / "store-v1").string();
    ASSERT_EQ(Bootstrap({"update"}).code, 0);
    // Launched once before, as any install in use has been.
    ASSERT_EQ(Bootstrap({"-wait-exit", "launch", "--", "-exit", "7"}).code, 7);
    if (mounted_) FillLeaving(1 << 20);
    if (HasFatalFailure()) return;
    auto before = Listing();
    std::erase_if(before, [](const auto& kv) {
      return !kv.first.starts_with("game/1") && kv.first != "launcher/state/current.json";
    });

    store_url_.clear();
    Ran r = c.run({"update"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err,
        std::regex(" ERROR .*(no space left on device|file too large|not enough disk space).*\n",
                   std::regex::icase)))
        << r.err;
    auto after = Listing();
    std::erase_if(after, [](const auto& kv) {
      return !kv.first.starts_with("game/1") && kv.first != "launcher/state/current.json";
    });
    EXPECT_EQ(after, before);
    for (const auto& [rel, content] : Version(1))
      EXPECT_TRUE(Read("game/1/" + rel) == content) << rel;
    r = c.run({"-wait-exit", "launch", "--", "-exit", "7"});
    EXPECT_EQ(r.code, 7) << r.err;

    // Once there is room again, the same update goes through.
    c.make_room();
    r = Bootstrap({"update"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const auto& [rel, content] : Version(2))
      EXPECT_TRUE(Read("game/2/" + rel) == content) << rel;
    Unmount();
  }
}

}  // namespace
}  // namespace kvt::test
