// The real bootstrap binary, started as a user would start it.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_binary.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using testing::BinaryPath;
using testing::RunBinary;

class BootstrapBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kvt-e2e-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A copy in an empty folder, which is its default install folder.
    exe_ = (dir_ / "bootstrap").string();
    fs::copy_file(BinaryPath("bootstrap"), exe_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) names.push_back(e.path().string());
    return names;
  }
  fs::path dir_;
  std::string exe_;
};

TEST_F(BootstrapBinaryTest, VersionCreatesNothing) {
  const auto ran = RunBinary(exe_, {"version"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "bootstrap stable-e7\n");
  EXPECT_EQ(Listing(), std::vector<std::string>{exe_});
}

TEST_F(BootstrapBinaryTest, HelpAndUndefinedFlag) {
  auto ran = RunBinary(exe_, {"-h"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_TRUE(ran.err.starts_with("usage: bootstrap [flags] [run|update|verify|repair|rollback|launch|"
                                  "status|version] [-- player args]\n  -anchor string\n"));
  EXPECT_EQ(ran.out, "");
  const std::string usage = ran.err;
  ran = RunBinary(exe_, {"--no-such-flag=1", "update"});
  EXPECT_EQ(ran.code, 2);
  EXPECT_EQ(ran.err, "flag provided but not defined: -no-such-flag\n" + usage);
}

TEST_F(BootstrapBinaryTest, DefaultInstallFolderIsTheExecutablesFolder) {
  const auto ran = RunBinary(exe_, {"status"}, fs::temp_directory_path().string());
  EXPECT_EQ(ran.code, 1);
  EXPECT_TRUE(fs::is_directory(dir_ / "logs"));
  EXPECT_NE(ran.err.find((dir_ / "launcher/status.json").string()), std::string::npos);
}

}  // namespace
}  // namespace kvt
