// Windows path text. A path may begin with a volume name: a drive ("C:") or
// a UNC share ("\\server\share"); cleaning never touches the volume, and
// ".." never climbs above it. Both '\' and '/' separate elements on input;
// cleaned paths use '\' only.
#include <vector>

#include "platform/path.h"
#include "platform/path_elements.h"
#include "platform/windows/win32.h"

namespace kvt::platform {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

// The length of the volume name at the start of path: 2 for "C:", the
// length of "\\server\share" for a UNC path, else 0.
size_t VolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  // "\\server\share": two separators, a server name, a separator and a share
  // name; a third leading separator means it is no UNC path.
  if (path.size() >= 5 && IsSep(path[0]) && IsSep(path[1]) && !IsSep(path[2])) {
    size_t i = 3;
    while (i < path.size() && !IsSep(path[i])) ++i;
    if (i + 1 >= path.size() || IsSep(path[i + 1])) return 0;
    ++i;
    while (i < path.size() && !IsSep(path[i])) ++i;
    return i;
  }
  return 0;
}

}  // namespace

char Separator() { return '\\'; }

std::string CleanPath(std::string_view path) {
  const size_t vol_len = VolumeLength(path);
  std::string vol(path.substr(0, vol_len));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  const std::string_view rest = path.substr(vol_len);
  if (rest.empty()) {
    // "C:" alone is the working folder of drive C, which "C:." spells out.
    if (vol_len == 2) return vol + ".";
    if (vol_len > 0) return vol;
    return ".";
  }
  // A UNC volume is always followed by its root.
  const bool rooted = IsSep(rest.front()) || vol_len > 2;
  std::string out = vol;
  if (rooted) out += '\\';
  out += CleanElements(rest, "\\/", '\\', rooted);
  if (out.empty()) return ".";
  if (out == vol) out += '.';
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any && !IsSep(joined.back())) joined += '\\';
    joined += e;
    any = true;
  }
  return any ? CleanPath(joined) : std::string();
}

std::string FromSlash(std::string_view rel) {
  std::string out(rel);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string DirName(std::string_view path) {
  const size_t vol_len = VolumeLength(path);
  size_t i = path.size();
  while (i > vol_len && !IsSep(path[i - 1])) --i;
  std::string dir = CleanPath(path.substr(vol_len, i - vol_len));
  if (dir == "." && vol_len > 2) dir.clear();  // a share root, not the share followed by "."
  std::string vol(path.substr(0, vol_len));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  return vol + dir;
}

bool IsAbsPath(std::string_view path) {
  const size_t vol_len = VolumeLength(path);
  if (vol_len > 2) return true;  // UNC
  return vol_len == 2 && path.size() > 2 && IsSep(path[2]);
}

Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  // GetFullPathNameW knows the working folder of every drive, which "C:x"
  // and "\x" are relative to.
  const std::wstring in = win::Widen(path.empty() ? std::string_view(".") : path);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(in.c_str(), static_cast<DWORD>(buf.size()), buf.data(),
                                       nullptr);
    if (n == 0) return Fail(win::WinError("abs", path, ::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  return CleanPath(win::Narrow(buf));
}

std::filesystem::path ToFsPath(std::string_view path) { return std::filesystem::path(win::Widen(path)); }

std::string FromFsPath(const std::filesystem::path& path) { return win::Narrow(path.native()); }

}  // namespace kvt::platform
