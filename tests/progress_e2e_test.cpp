// The live progress line of download, verify and repair: drawn on a
// terminal (a pseudo-terminal made by script(1)) and erased before the next
// line; never part of redirected output.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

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
  Ran OnTerminal(const std::vector<std::string>& args, size_t columns = 0) {
    std::string cmd = ShellQuote(BinaryPath("bootstrap"));
    if (columns > 0) cmd = "stty cols " + std::to_string(columns) + "; exec " + cmd;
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

// A download resumed after a kill starts at the share it already holds, and
// on a narrow terminal every drawing fits its width (no line wraps).
TEST_F(ProgressTest, ResumedDownloadStartsFromWhatItHoldsAndFitsANarrowTerminal) {
  files_["big.bin"] = Incompressible(2 << 20, 7);
  ASSERT_EQ(Publish(files_, "b2").code, 0);
  ServeThroughNginx(512 * 1024);
  if (IsSkipped() || HasFatalFailure()) return;

  auto proc = StartBootstrap({"update"});
  ASSERT_TRUE(proc.has_value()) << proc.error().text();
  const fs::path part = In("cache/downloads/" + ObjectOf(files_["big.bin"]).filename().string() + ".part");
  for (int i = 0; i < 1000 && !(fs::exists(part) && fs::file_size(part) > (1 << 20)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(proc->Pid(), SIGKILL);
  (void)proc->Wait();
  ASSERT_GT(fs::file_size(part), 1u << 20);

  constexpr size_t kColumns = 40;
  const Ran r = OnTerminal({"update"}, kColumns);
  ASSERT_EQ(r.code, 0) << r.out;
  // The first drawing of the download: nothing done in this run yet, and
  // still more than a third of the bytes counted as done.
  const std::regex first("\rdownload (\\d+)%");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, first)) << r.out;
  EXPECT_GE(std::stoi(m[1]), 33) << r.out;
  // Every drawing, between one carriage return and the next, fits.
  size_t drawings = 0;
  for (size_t at = r.out.find("\rdownload "); at != std::string::npos; at = r.out.find("\rdownload ", at + 1)) {
    const size_t end = r.out.find_first_of("\r\n", at + 1);
    std::string drawn = r.out.substr(at + 1, end - at - 1);
    while (!drawn.empty() && drawn.back() == ' ') drawn.pop_back();
    EXPECT_LT(drawn.size(), kColumns) << drawn;
    ++drawings;
  }
  EXPECT_GT(drawings, 0u);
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
