// The command line of a child process: Windows hands a program one string,
// which its C runtime (or CommandLineToArgvW) splits back into arguments.
// Internal to the Windows seam; pure, so it is tested on its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvt::platform::win {

// arg as one element of a command line: unchanged unless it is empty or
// holds a blank, a tab or a double quote; then in double quotes, with each
// double quote escaped by a backslash and the backslashes before a double
// quote (the closing one included) doubled.
std::string QuoteArg(std::string_view arg);

// program and args, each quoted, joined with single blanks.
std::string CommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace kvt::platform::win
