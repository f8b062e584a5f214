#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include "platform/program_args.h"
#include "platform/windows/win32.h"

namespace kvt::platform {

// CommandLineToArgvW splits the command line by the same rules as the C
// runtime (and as win::CommandLine quotes a child's arguments), so a program
// started by another of ours gets back exactly what was passed.
std::vector<std::string> ProgramArgs(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    if (argc <= 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(win::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace kvt::platform
