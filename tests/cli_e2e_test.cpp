// The real bootstrap binary, started as a user would start it.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/run_binary.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using test::BinaryPath;
using test::RunBinary;

class BootstrapBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy in an empty folder, which is its default install folder.
    exe_ = temp_.Path("bootstrap");
    fs::copy_file(BinaryPath("bootstrap"), exe_);
  }
  // Paths come back in full, folders included, and in no fixed order, so an exact comparison is
  // only dependable for at most one entry.
  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) names.push_back(e.path().string());
    return names;
  }
  // Must stay declared before dir_, whose initializer calls temp_.Dir(): members are initialized
  // in declaration order.
  test::TempDir temp_{"e2e"};
  const fs::path dir_ = temp_.Dir();
  std::string exe_;
};

TEST_F(BootstrapBinaryTest, VersionCreatesNothing) {
  const auto ran = RunBinary(exe_, {"version"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, "bootstrap stable-e7\n");
  // The copied binary is the sole entry allowed; even an empty log folder would fail this.
  EXPECT_EQ(Listing(), std::vector<std::string>{exe_});
}

TEST_F(BootstrapBinaryTest, HelpAndUndefinedFlag) {
  auto ran = RunBinary(exe_, {"-h"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_TRUE(ran.err.starts_with("usage: bootstrap [flags] [run|update|check|verify|repair|rollback|channel|launch|"
                                  "status|version] [-- player args]\n  -anchor string\n"));
  EXPECT_EQ(ran.out, "");
  // The usage text, then where the commands are described.
  const std::string hint =
      "\nbootstrap help describes every command; bootstrap help COMMAND (or COMMAND -h) one of them.\n";
  // Fatal because the subtraction below relies on it: a text shorter than the hint would wrap the
  // unsigned length.
  ASSERT_TRUE(ran.err.ends_with(hint)) << ran.err;
  const std::string usage = ran.err.substr(0, ran.err.size() - hint.size());
  ran = RunBinary(exe_, {"--no-such-flag=1", "update"});
  EXPECT_EQ(ran.code, 2);
  // The error names the flag with one dash and without its =1, then repeats the -h usage minus the
  // closing hint.
  EXPECT_EQ(ran.err, "flag provided but not defined: -no-such-flag\n" + usage);
}

TEST_F(BootstrapBinaryTest, DefaultInstallFolderIsTheExecutablesFolder) {
  const auto ran = RunBinary(exe_, {"status"}, fs::temp_directory_path().string());
  // With nothing installed status exits 1, yet it still creates logs beside the executable and
  // names the status file there.
  EXPECT_EQ(ran.code, 1);
  EXPECT_TRUE(fs::is_directory(dir_ / "logs"));
  EXPECT_NE(ran.err.find((dir_ / "launcher/status.json").string()), std::string::npos);
}

}  // namespace
}  // namespace kvt
