// Windows: FlushFileBuffers writes a file's data and its size to the device,
// and takes a handle with write access. Windows has no call that starts a
// file's writeback without waiting for it (the cache's lazy writer does so
// within a second or so anyway), and a folder cannot be flushed on its own;
// the renames here are written through (RenameReplace) instead.
#include <chrono>

#include "platform/flush_files.h"
#include "platform/fs.h"
#include "platform/windows/win32.h"

namespace kvt::platform {

bool FlushNeedsWriteAccess() { return true; }

void StartFlush(std::string_view) {}

Status FlushFileData(std::string_view path) {
  // A program that holds the file without sharing writes (a scanner looking
  // at a file just written) mostly lets go within moments, as for a rename.
  constexpr DWORD kBusyPauseMs = 20;
  const auto deadline = std::chrono::steady_clock::now() + kWaitForHolders;
  for (;;) {
    const win::Handle h(::CreateFileW(win::SysPath(path).c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.valid()) {
      if (!::FlushFileBuffers(h.get())) return Fail(win::WinError("sync", path, ::GetLastError()));
      return {};
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_SHARING_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
      return Fail(win::WinError("open", path, err));
    }
    ::Sleep(kBusyPauseMs);
  }
}

Status FlushFolder(std::string_view) { return {}; }

}  // namespace kvt::platform
