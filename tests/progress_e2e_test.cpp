// The live progress line of download, verify and repair: drawn on a
// terminal (a pseudo-terminal made by script(1)) and erased before the next
// line; never part of redirected output.
#include <filesystem>
#include <regex>

#include "testing/release_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScript = "/usr/bin/script";

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ProgressTest : public ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    if (!fs::exists(kScript)) GTEST_SKIP() << "script(1) is not installed";
    files_ = {{"a.bin", Incompressible(300000, 1)}, {"b/c.txt", Compressible(20000, 'c')}};
    ASSERT_EQ(Publish(files_, "b1").code, 0);
  }
  // Runs the bootstrapper with args on a pseudo-terminal; out holds what the
  // terminal showed (both streams, with "\r\n" line ends).
  Ran OnTerminal(const std::vector<std::string>& args) {
    std::string cmd = ShellQuote(BinaryPath("bootstrap"));
    for (const std::string& a : BootstrapArgs(args)) cmd += " " + ShellQuote(a);
    return RunBinary(kScript, {"-qec", cmd, "/dev/null"});
  }
  Files files_;
};

// The progress line of step, drawn at its start, then erased by blanks
// right before the line `next`.
void ExpectProgressBefore(const std::string& screen, const std::string& step, const std::string& next) {
  const std::regex drawn("\r" + step + " \\d+%  0/\\d+ files  [0-9.]+/[0-9.]+ (B|KiB|MiB)  ETA --:--");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(screen, m, drawn)) << screen;
  const size_t at = static_cast<size_t>(m.position(0));
  const std::regex erased("\r +\r" + next);
  std::smatch e;
  const std::string after = screen.substr(at);
  ASSERT_TRUE(std::regex_search(after, e, erased)) << after;
}

TEST_F(ProgressTest, TerminalShowsAndErasesTheLineOfEachStep) {
  Ran r = OnTerminal({"update"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("download: 3 files to download ("), std::string::npos) << r.out;
  ExpectProgressBefore(r.out, "download", "swap: committing game/1\r\n");

  // verify prints its findings on the same terminal: the line is gone first.
  WriteAll(In("game/1/a.bin"), "damaged");
  r = OnTerminal({"verify"});
  EXPECT_EQ(r.code, 1) << r.out;
  ExpectProgressBefore(r.out, "verify", "BAD a.bin \\(size 7, signed 300000\\)\r\n");

  r = OnTerminal({"repair"});
  ASSERT_EQ(r.code, 0) << r.out;
  ExpectProgressBefore(r.out, "repair", "done: repaired 1 of 3 files\r\n");
  EXPECT_NE(r.out.find("REPAIRED a.bin (size 7, signed 300000)\r\n"), std::string::npos) << r.out;
}

TEST_F(ProgressTest, RedirectedOutputCarriesNoProgressLine) {
  Ran r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  WriteAll(In("game/1/b/c.txt"), "damaged");
  r = Bootstrap({"verify"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  r = Bootstrap({"repair"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kvt::test
