#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fs.h"
#include "platform/process.h"

namespace kvt::platform {

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return Fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  return std::string(buf, static_cast<size_t>(n));
}

int CurrentPid() { return static_cast<int>(getpid()); }

namespace {

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// A process is alive while /proc/<pid> exists and it is not a zombie (an
// exited child nobody has waited for yet). Its image is the target of
// /proc/<pid>/exe, unreadable for other users' processes.
bool ProcessAlive(uint32_t pid, std::string_view exe) {
  if (pid == 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto stat = ReadFile(proc + "/stat");
  if (!stat) return false;
  // The state letter follows the command name, which is in parentheses and
  // may itself contain ") ".
  const size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  if (state == 'Z' || state == 'X') return false;
  const std::string image = ProcessImage(pid);
  if (image.empty()) return true;
  return EqualIgnoringAsciiCase(image, exe);
}

std::string ProcessImage(uint32_t pid) {
  if (pid == 0) return {};
  char buf[PATH_MAX + 1];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace kvt::platform
