/*
 * Works on paths as text, with '/' as the separator. JoinPath, DirName and AbsPath finish in
 * CleanPath, except where the answer is fixed. Only AbsPath asks the system, for the working
 * folder.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/path.h"
#include "platform/path_elements.h"

namespace kvt::platform {

char Separator() { return '/'; }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out = rooted ? "/" : "";
  out += CleanElements(path, "/", '/', rooted);
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // With nothing but empty elements the result is empty, not the "." that CleanPath would give.
  return any ? CleanPath(joined) : std::string();
}

std::string FromSlash(std::string_view rel) { return std::string(rel); }

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept: "/a" hands on "/", where an empty text would come back as ".".
  return CleanPath(path.substr(0, slash + 1));
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the folder's path did not fit, so the buffer doubles: 4096, 8192 and on.
    if (errno != ERANGE) return Fail(std::string("getwd: ") + std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
  return JoinPath({buf.data(), path});
}

std::filesystem::path ToFsPath(std::string_view path) { return std::filesystem::path(path); }

std::string FromFsPath(const std::filesystem::path& path) { return path.string(); }

}  // namespace kvt::platform
