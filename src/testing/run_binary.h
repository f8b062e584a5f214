// RunBinary: a built program run as a child process for end-to-end tests,
// with its exit code, standard output and standard error collected.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kvt::test {

struct Ran {
  int code = -1;  // exit code; 128 + signal number when killed
  std::string out;
  std::string err;
};

// Runs program with args (not including the program name), in cwd when not
// empty, with extra environment variables added to this process's.
Ran RunBinary(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd = "", const std::map<std::string, std::string>& env = {});

// RunBinary with the child's largest writable file (RLIMIT_FSIZE) set to
// max_file_bytes and SIGXFSZ ignored, so a write past the limit fails with
// EFBIG the way a write onto a full disk fails, instead of killing the child.
Ran RunBinaryWithFileLimit(const std::string& program, const std::vector<std::string>& args,
                           long long max_file_bytes);

// build/bin/<name>, found through KVT_BIN_DIR (set by the test registration).
std::string BinaryPath(const std::string& name);

}  // namespace kvt::test
