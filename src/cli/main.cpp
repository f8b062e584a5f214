// The bootstrapper's entry: hands the arguments to the driver and ends the
// process with the exit code the run returns.
#include <string>
#include <vector>

#include "cli/driver.h"
#include "platform/memory.h"
#include "platform/program_args.h"
#include "platform/write_text.h"

int main(int argc, char** argv) {
  kvt::platform::KeepFreedMemoryForReuse();
  const std::vector<std::string> args = kvt::platform::ProgramArgs(argc, argv);
  const kvt::cli::Console console{
      // One write per line, flushed at once, so lines from the run's threads
      // never interleave and a front end reading the pipe sees them as they
      // happen.
      .out = [](std::string_view t) { kvt::platform::WriteText(stdout, t); },
      .err = [](std::string_view t) { kvt::platform::WriteText(stderr, t); },
  };
  return kvt::cli::Run(args, console);
}
