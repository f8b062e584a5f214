#include "platform/windows/command_line.h"

namespace kvt::platform::win {

// The usual parsing reads backslashes literally unless a run of them ends
// at a double quote: then 2n backslashes give n and a quoted region starts
// or ends, and 2n+1 give n and a literal quote.
std::string QuoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string CommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = QuoteArg(program);
  for (const std::string& a : args) {
    line += ' ';
    line += QuoteArg(a);
  }
  return line;
}

}  // namespace kvt::platform::win
