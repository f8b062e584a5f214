// HoldForMove on Windows: the file opened with delete access, sharing read
// and delete only. The system refuses that open while anyone has the file
// open without delete sharing (the very thing that would block the rename),
// and once it is open refuses every later open that does not share delete,
// so no such reader can come in between. A rename (MoveFileExW opens the
// source with delete access and full sharing) is not blocked by the hold
// itself.
#include <chrono>

#include "base/format.h"
#include "platform/move_hold.h"
#include "platform/windows/win32.h"

namespace kvt::platform {

MoveHold& MoveHold::operator=(MoveHold&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

void MoveHold::Release() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

Result<MoveHold> HoldForMove(std::string_view path) {
  const std::wstring wpath = win::SysPath(path);
  // The same patience as RenameReplace: such readers let go within moments.
  constexpr auto kBusyBudget = std::chrono::milliseconds(1000);
  constexpr DWORD kBusyPauseMs = 20;
  const auto deadline = std::chrono::steady_clock::now() + kBusyBudget;
  for (;;) {
    HANDLE h = ::CreateFileW(wpath.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return MoveHold(reinterpret_cast<intptr_t>(h));
    const DWORD err = ::GetLastError();
    const bool busy = err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED;
    if (!busy) return Fail(win::WinError("open", path, err));
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(
          Sprintf("%s (still so after retrying for %dms: another program may hold the "
                  "file open)",
                  win::WinError("open", path, err).text(), kBusyBudget.count()));
    }
    ::Sleep(kBusyPauseMs);
  }
}

}  // namespace kvt::platform
