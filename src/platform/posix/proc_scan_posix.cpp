#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/fs.h"
#include "platform/posix/proc_scan.h"

namespace kvt::platform::proc {
namespace {

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

DirHandle OpenDir(const std::string& path) {
  return DirHandle(::opendir(path.c_str()), &::closedir);
}

// The id an entry of /proc names; nothing for the entries that are not
// processes ("self", "net", ...).
std::optional<pid_t> PidOf(std::string_view name) {
  if (name.empty() || name.size() > 10) return std::nullopt;
  long value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value <= 0 || value > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(value);
}

std::string ProcDir(pid_t pid) { return "/proc/" + std::to_string(pid); }

}  // namespace

void ForEachOwnProcess(const std::function<bool(pid_t)>& visit) {
  const DirHandle dir = OpenDir("/proc");
  if (!dir) return;
  const pid_t self = ::getpid();
  const uid_t user = ::geteuid();
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::optional<pid_t> pid = PidOf(entry->d_name);
    if (!pid || *pid == self) continue;
    struct stat st {};
    if (::stat(ProcDir(*pid).c_str(), &st) != 0 || st.st_uid != user) continue;
    if (!visit(*pid)) return;
  }
}

std::optional<pid_t> ProcessGroupOf(pid_t pid) {
  const auto stat = ReadFile(ProcDir(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (name) state ppid pgrp ...": the name may itself hold ") ", so the
  // fields are counted from the last parenthesis.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = stat->c_str() + close + 1;
  char* end = nullptr;
  while (*p == ' ') ++p;
  const char state = *p;
  if (state == '\0' || state == 'Z' || state == 'X') return std::nullopt;
  ++p;
  (void)std::strtol(p, &end, 10);  // the parent
  if (end == p) return std::nullopt;
  p = end;
  const long group = std::strtol(p, &end, 10);
  if (end == p || group <= 0) return std::nullopt;
  return static_cast<pid_t>(group);
}

std::string LinkOf(pid_t pid, const std::string& name) {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink((ProcDir(pid) + "/" + name).c_str(), buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

bool ForEachOpenPath(pid_t pid, const std::function<bool(const std::string&)>& visit) {
  const DirHandle dir = OpenDir(ProcDir(pid) + "/fd");
  if (!dir) return true;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    // Sockets, pipes and anonymous files read "socket:[...]" and the like.
    const std::string target = LinkOf(pid, std::string("fd/") + entry->d_name);
    if (!target.starts_with('/')) continue;
    if (!visit(target)) return false;
  }
  return true;
}

bool ForEachMappedPath(pid_t pid, const std::function<bool(const std::string&)>& visit) {
  const auto maps = ReadFile(ProcDir(pid) + "/maps");
  if (!maps) return true;
  // "address perms offset dev inode   path": the path, where there is one,
  // follows the fifth field after any number of blanks.
  std::string_view rest(*maps);
  std::string last;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    for (int field = 0; field < 5 && !line.empty(); ++field) {
      const size_t gap = line.find(' ');
      line = gap == std::string_view::npos ? std::string_view() : line.substr(gap);
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    }
    if (!line.starts_with('/') || line == last) continue;
    last = std::string(line);
    if (!visit(last)) return false;
  }
  return true;
}

}  // namespace kvt::platform::proc
