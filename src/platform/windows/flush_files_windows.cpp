// Windows: FlushFileBuffers writes a file's data and its size to the device,
// and takes a handle with write access. Windows has no call that starts a
// file's writeback without waiting for it (the cache's lazy writer does so
// within a second or so anyway), and a folder cannot be flushed on its own;
// the renames here are written through (RenameReplace) instead.
#include "platform/flush_files.h"
#include "platform/windows/win32.h"

namespace kvt::platform {

void StartFlush(std::string_view) {}

Status FlushFileData(std::string_view path) {
  // Every kind of sharing, so the flush never stands in the way of a
  // reader, nor fails for one.
  const win::Handle h(::CreateFileW(win::SysPath(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(win::WinError("open", path, ::GetLastError()));
  if (!::FlushFileBuffers(h.get())) return Fail(win::WinError("sync", path, ::GetLastError()));
  return {};
}

Status FlushFolder(std::string_view) { return {}; }

}  // namespace kvt::platform
