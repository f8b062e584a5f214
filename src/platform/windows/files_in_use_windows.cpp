// Files in use on Windows, by the system's own sharing rules: an open that
// shares nothing fails with a sharing violation while any other handle holds
// the file, and an open for writing fails so while the file runs as a
// program or is mapped as a DLL.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/files_in_use.h"
#include "platform/fs.h"
#include "platform/windows/win32.h"

namespace kvt::platform {
namespace {

// The files a running player certainly holds, and so checked first.
bool IsModule(std::string_view path) {
  if (path.size() < 4) return false;
  std::string ext(path.substr(path.size() - 4));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == ".exe" || ext == ".dll";
}

bool Held(const std::string& path) {
  const std::wstring sys = win::SysPath(path);
  // A read-only file cannot be opened for writing; reading with no sharing
  // still finds another handle on it.
  for (const DWORD access : {DWORD{GENERIC_WRITE}, DWORD{GENERIC_READ}}) {
    HANDLE h = ::CreateFileW(sys.c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
      return false;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return true;
    if (err != ERROR_ACCESS_DENIED) return false;
  }
  return false;
}

// What the files beyond the executables and DLLs may cost at most.
constexpr std::chrono::seconds kOtherFilesBudget{2};

}  // namespace

bool FilesInUse(std::string_view folder) {
  std::vector<std::string> files = WalkFiles(folder);
  const auto others = std::stable_partition(files.begin(), files.end(), IsModule);
  const auto deadline = std::chrono::steady_clock::now() + kOtherFilesBudget;
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (it >= others && std::chrono::steady_clock::now() > deadline) return false;
    if (Held(*it)) return true;
  }
  return false;
}

}  // namespace kvt::platform
