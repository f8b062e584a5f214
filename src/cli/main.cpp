// The bootstrapper's entry: hands the arguments to the driver and ends the
// process with the exit code the run returns.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/driver.h"
#include "platform/memory.h"
#include "platform/program_args.h"

namespace {

// One write per line, flushed at once, so lines from the run's threads never
// interleave and a front end reading the pipe sees them as they happen.
void WriteLine(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  kvt::platform::KeepFreedMemoryForReuse();
  const std::vector<std::string> args = kvt::platform::ProgramArgs(argc, argv);
  const kvt::cli::Console console{
      .out = [](std::string_view t) { WriteLine(stdout, t); },
      .err = [](std::string_view t) { WriteLine(stderr, t); },
  };
  return kvt::cli::Run(args, console);
}
