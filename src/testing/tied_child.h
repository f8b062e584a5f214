// A server process for a test that dies with the test: the kernel kills it
// when the process that started it ends, however that ends, so a crashed or
// killed test never leaves a server behind.
#pragma once

#include <string>
#include <vector>

namespace kvt::test {

// Starts program (a full path) with argv (argv[0] first), its standard
// output and error written to log; returns its pid, or -1 when fork failed.
int StartTiedChild(const std::string& program, std::vector<std::string> argv,
                   const std::string& log);

}  // namespace kvt::test
