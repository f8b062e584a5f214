#include "platform/append_file.h"
#include "platform/windows/win32.h"

namespace kvt::platform {

// A handle opened with FILE_APPEND_DATA alone (no FILE_WRITE_DATA) writes
// only at the end, moving there and writing in one step, so concurrent
// appenders each get their own stretch of the file.
Status AppendFile(std::string_view path, std::string_view data) {
  win::Handle h(::CreateFileW(win::SysPath(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(win::WinError("open", path, ::GetLastError()));
  while (!data.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
      return Fail(win::WinError("write", path, ::GetLastError()));
    }
    data.remove_prefix(n);
  }
  if (!::CloseHandle(h.release())) return Fail(win::WinError("close", path, ::GetLastError()));
  return {};
}

}  // namespace kvt::platform
