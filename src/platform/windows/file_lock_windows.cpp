// FileLock on LockFileEx. A byte-range lock belongs to the handle that took
// it, so a second handle in the same process contends like another process
// would, and the system drops it when the handle closes or the process
// ends.
#include <chrono>

#include "platform/file_lock.h"
#include "platform/windows/win32.h"

namespace kvt::platform {
namespace {

// The header keeps the handle in an int. Kernel handles are small values
// that Windows guarantees to survive truncation to 32 bits and sign
// extension back (the rule that lets 32- and 64-bit processes share them).
int ToInt(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }
HANDLE FromInt(int v) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(v)); }

// The lock covers the first byte; every holder locks the same range.
bool TryLock(HANDLE h, DWORD& err) {
  OVERLAPPED ov{};
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    return true;
  }
  err = ::GetLastError();
  return false;
}

}  // namespace

FileLock::~FileLock() {
  // Closing the handle releases the lock.
  ::CloseHandle(FromInt(handle_));
}

Result<std::unique_ptr<FileLock>> FileLock::Acquire(std::string_view path, const Context& ctx,
                                                     const std::function<void()>& on_wait) {
  HANDLE h = ::CreateFileW(win::SysPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::WinError("open", path, ::GetLastError()));
  std::unique_ptr<FileLock> lock(new FileLock(ToInt(h)));
  bool told = false;
  for (;;) {
    DWORD err = ERROR_SUCCESS;
    if (TryLock(h, err)) return lock;
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      return Fail(win::WinError("lock", path, err));
    }
    if (!told) {
      if (on_wait) on_wait();
      told = true;
    }
    // A blocking LockFileEx cannot observe the context; polling keeps
    // Ctrl+C prompt.
    if (!ctx.Sleep(std::chrono::milliseconds(100))) return Fail(Error::Cancelled());
  }
}

}  // namespace kvt::platform
