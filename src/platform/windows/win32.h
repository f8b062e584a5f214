// Helpers shared by the Windows side of the platform seam and by the WinHTTP
// client (the one other piece of Windows code): the UTF-8 <-> UTF-16
// conversions (the only place where the program's text meets the system's
// wide strings), the form of a path handed to a Win32 call, and GetLastError
// codes turned into text and Errors.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt::platform::win {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring Widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view text);

// The UTF-16 path to pass to a Win32 file call. Paths near or past the
// classic MAX_PATH limit are made absolute and given the "\\?\" prefix, which
// lifts the limit whether or not the system honours the long-path setting of
// the manifest.
std::wstring SysPath(std::string_view path);

// The system's text for code, from module's message table when module is
// set (WinHTTP keeps its own), else the system's: first letter in lower case
// and no final full stop, so that it reads as the end of a sentence; "error
// <code>" when there is no text. Some texts name what they are about by an
// insert ("%1 is not a valid Win32 application"): each insert becomes
// subject, or "the file" when subject is empty, so no "%1" is ever shown.
std::string SystemMessage(DWORD code, HMODULE module = nullptr, std::string_view subject = {});

// "<op> <path>: <reason>" with the system's text for code (first letter in
// lower case and no final full stop, so that it reads as the end of a
// sentence), whose inserts name the last element of path. Codes for a
// missing file or folder give the kNotFound kind, a full disk kDiskFull.
Error WinError(std::string_view op, std::string_view path, DWORD code);

// Whether code says that a file or its folder does not exist.
bool IsNotFound(DWORD code);

// Closes a HANDLE on every way out.
class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

}  // namespace kvt::platform::win
