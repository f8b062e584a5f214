/*
 * Checks the quoting from both ends: one test compares QuoteArg's output with exact strings, the
 * other has Windows split a whole CommandLine result and expects the original arguments back.
 */
#include "platform/windows/command_line.h"

#include <gtest/gtest.h>
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include "platform/windows/win32.h"

namespace kvt::platform::win {
namespace {

// What the usual parsing (the one CommandLineToArgvW and the C runtime
// share) makes of a command line.
std::vector<std::string> Split(const std::string& line) {
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(Widen(line).c_str(), &n);
  std::vector<std::string> out;
  // The strings live in the block that LocalFree releases, so they are copied out first.
  for (int i = 0; i < n; ++i) out.push_back(Narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

TEST(CommandLineTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* name;
    const char* arg;
    const char* want;
  } cases[] = {
      {"plain", "-logFile", "-logFile"},
      {"empty", "", "\"\""},
      {"blank", "a b", "\"a b\""},
      {"tab", "a\tb", "\"a\tb\""},
      {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslashes alone stay", "C:\\dir\\", "C:\\dir\\"},
      {"backslashes before a quote double", "a\\\"b", "\"a\\\\\\\"b\""},
      {"trailing backslash in quotes doubles", "C:\\my dir\\", "\"C:\\my dir\\\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteArg(c.arg), c.want);
  }
}

TEST(CommandLineTest, ParsingGivesBackEveryArgument) {
  const std::vector<std::string> args = {
      "-logFile", "C:\\Games\\Kelvanto\\logs\\player.log", "", "two words", "tab\there",
      "\"", "\\\"", "a\\\\b", "end\\", "end with space\\ ", "\\\\server\\share\\",
      "ü日本", "x=\"y z\"", "\\\\\"\\\\"};
  // The blank makes QuoteArg put the program in quotes too.
  const std::string program = "C:\\Program Files\\Kelvanto\\game\\7\\player.exe";
  const std::vector<std::string> got = Split(CommandLine(program, args));
  // One more for the program; a mismatch must stop here, or got[i + 1] could read past the end.
  ASSERT_EQ(got.size(), args.size() + 1);
  EXPECT_EQ(got[0], program);
  for (size_t i = 0; i < args.size(); ++i) {
    SCOPED_TRACE(args[i]);
    EXPECT_EQ(got[i + 1], args[i]);
  }
}

}  // namespace
}  // namespace kvt::platform::win
