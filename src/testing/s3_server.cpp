// POSIX process calls, kept out of the product libraries.
#include "testing/s3_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "testing/files.h"
#include "testing/tied_child.h"

#ifndef KVT_SOURCE_DIR
#error "KVT_SOURCE_DIR must name the source tree (scripts/s3-server.sh)"
#endif

namespace kvt::test {
namespace {

constexpr const char* kScript = KVT_SOURCE_DIR "/scripts/s3-server.sh";

// Returns what follows "key=" on the first line that starts with it, or "" when none does.
// Matching the "=" too keeps a key from matching a longer one; a value may itself hold "=", so
// "access=a=b" gives "a=b".
std::string ValueOf(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

}  // namespace

S3Server::S3Server(std::string work) : work_(std::move(work)) {}

S3Server::~S3Server() { Stop(); }

bool S3Server::Available() {
  return ::access("/usr/bin/radosgw", X_OK) == 0 && ::access("/usr/bin/ceph-osd", X_OK) == 0 &&
         ::access("/usr/bin/ceph-mon", X_OK) == 0;
}

bool S3Server::Start(const std::vector<std::string>& buckets, std::string* error) {
  std::vector<std::string> args = {"bash", kScript, work_};
  args.insert(args.end(), buckets.begin(), buckets.end());

  const std::string out_log = work_ + "/script.log";
  const int pid = StartTiedChild("/bin/bash", std::move(args), out_log);
  if (pid < 0) {
    *error = "fork failed";
    return false;
  }
  // From here on Stop, and so the destructor, ends the script.
  pid_ = pid;

  const std::string ready = work_ + "/ready";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(ready)) {
      // The file is read once, as soon as it exists, so the script must have all three values in
      // it by the time it appears.
      const std::string text = ReadAll(ready);
      endpoint_ = ValueOf(text, "endpoint");
      access_ = ValueOf(text, "access");
      secret_ = ValueOf(text, "secret");
      return true;
    }
    int status = 0;
    // WNOHANG gives 0 while the script runs. Its pid means it has exited and is now reaped, so
    // pid_ is cleared to keep Stop from signalling a number the system may reuse.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "the S3 server did not start: " + ReadAll(out_log);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Stop();
  *error = "the S3 server did not answer within 3 minutes: " + ReadAll(out_log);
  return false;
}

void S3Server::Stop() {
  // Also keeps -1 away from kill, which would signal every process this user may signal.
  if (pid_ <= 0) return;
  // The script ends its daemons when told to stop; they die with it anyway.
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace kvt::test
