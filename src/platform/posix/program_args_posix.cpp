#include "platform/program_args.h"

namespace kvt::platform {

// POSIX passes the caller's bytes through; the program reads them as UTF-8.
std::vector<std::string> ProgramArgs(int argc, char** argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace kvt::platform
