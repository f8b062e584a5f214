#include <string>

#include "platform/process.h"
#include "platform/windows/win32.h"

namespace kvt::platform {
namespace {

using QueryImageNameFn = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);

// QueryFullProcessImageNameW is looked up by name in kernel32.dll the first
// time it is needed, rather than imported, so the executable still starts
// on a system whose kernel32 lacks it; there the image counts as unreadable.
QueryImageNameFn QueryImageName() {
  static const QueryImageNameFn kQueryImageName = [] {
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return QueryImageNameFn{nullptr};
    return reinterpret_cast<QueryImageNameFn>(
        reinterpret_cast<void*>(::GetProcAddress(kernel32, "QueryFullProcessImageNameW")));
  }();
  return kQueryImageName;
}

// Equal without regard to case, by the system's own upper-case table (the
// one NTFS uses for file names), so two spellings of one path compare equal.
bool SameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(win::WinError("executable path", "", ::GetLastError()));
    // A full buffer may have cut the name short.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::string path = win::Narrow(buf);
  // Started through a long-path name; the program's paths carry no prefix.
  if (path.starts_with("\\\\?\\UNC\\")) {
    path = "\\\\" + path.substr(8);
  } else if (path.starts_with("\\\\?\\")) {
    path = path.substr(4);
  }
  return path;
}

int CurrentPid() { return static_cast<int>(::GetCurrentProcessId()); }

// Alive: the process can be opened for a limited query and its exit code is
// still STILL_ACTIVE. Its image is the full Win32 path of its executable.
bool ProcessAlive(uint32_t pid, std::string_view exe) {
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) return false;
  const QueryImageNameFn query = QueryImageName();
  if (query == nullptr) return true;
  wchar_t name[1024];
  DWORD size = 1024;
  if (!query(process.get(), 0, name, &size)) return true;
  return SameIgnoringCase(std::wstring_view(name, size), win::Widen(exe));
}

std::string ProcessImage(uint32_t pid) {
  if (pid == 0) return {};
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  const QueryImageNameFn query = QueryImageName();
  if (!process.valid() || query == nullptr) return {};
  std::wstring name(1024, L'\0');
  DWORD size = static_cast<DWORD>(name.size());
  if (!query(process.get(), 0, name.data(), &size)) return {};
  name.resize(size);
  return win::Narrow(name);
}

}  // namespace kvt::platform
