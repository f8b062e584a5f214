/*
 * Holds a file by keeping a Win32 handle to it open, stored as an integer that one object owns at
 * a time.
 */
#include <windows.h>

#include "platform/path.h"
#include "testing/held_file.h"

namespace kvt::test {

HeldFile HeldFile::Hold(std::string_view path) {
  // Read and write sharing, as fopen gives; no delete sharing.
  const HANDLE h = ::CreateFileW(platform::ToFsPath(path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return HeldFile();
  return HeldFile(reinterpret_cast<std::intptr_t>(h));
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    // Closes the handle held so far; overwriting it would leave that file locked until the process
    // ends.
    Release();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

void HeldFile::Release() {
  if (handle_ == kNone) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  // Makes a second Release, such as the destructor's, do nothing.
  handle_ = kNone;
}

}  // namespace kvt::test
