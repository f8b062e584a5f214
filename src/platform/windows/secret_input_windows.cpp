// Windows: the console's input buffer (CONIN$) with ENABLE_ECHO_INPUT
// cleared, read as UTF-16 with ReadConsoleW and turned into UTF-8 by the
// seam's helper; the prompt goes to the console's screen buffer (CONOUT$),
// so it shows even when standard error is redirected. The console keeps
// its mode after the process ends, so the old mode is put back on every
// return. A Ctrl+C that ends the process through the console's control
// handler skips that; the shell sets the mode it wants for its own next
// read of a command line.
#include <string>

#include "platform/secret_input.h"
#include "platform/windows/win32.h"

namespace kvt::platform {
namespace {

constexpr size_t kMaxSecret = 4096;

// Puts the console's input mode back on every way out.
class ModeGuard {
 public:
  ModeGuard(HANDLE h, DWORD mode) : h_(h), mode_(mode) {}
  ~ModeGuard() { ::SetConsoleMode(h_, mode_); }
  ModeGuard(const ModeGuard&) = delete;
  ModeGuard& operator=(const ModeGuard&) = delete;

 private:
  HANDLE h_;
  DWORD mode_;
};

void WriteConsoleText(std::wstring_view text) {
  win::Handle out(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr));
  if (!out.valid()) return;
  DWORD written = 0;
  ::WriteConsoleW(out.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

bool CanReadSecret() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return in != nullptr && in != INVALID_HANDLE_VALUE && ::GetConsoleMode(in, &mode) != 0;
}

Result<std::string> ReadSecretLine(std::string_view prompt) {
  if (!CanReadSecret()) return Fail("no terminal to read a secret from");
  win::Handle in(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr));
  if (!in.valid()) return Fail(win::WinError("open", "CONIN$", ::GetLastError()));
  DWORD mode = 0;
  if (!::GetConsoleMode(in.get(), &mode)) {
    return Fail(win::WinError("GetConsoleMode", "CONIN$", ::GetLastError()));
  }
  WriteConsoleText(win::Widen(prompt));
  ModeGuard guard(in.get(), mode);
  const DWORD quiet =
      (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  if (!::SetConsoleMode(in.get(), quiet)) {
    return Fail(win::WinError("SetConsoleMode", "CONIN$", ::GetLastError()));
  }
  std::wstring line;
  line.reserve(kMaxSecret);
  bool done = false;
  while (!done) {
    wchar_t buf[256];
    DWORD n = 0;
    if (!::ReadConsoleW(in.get(), buf, 256, &n, nullptr)) {
      SecureZeroMemory(buf, sizeof buf);
      return Fail(win::WinError("read", "CONIN$", ::GetLastError()));
    }
    if (n == 0) break;
    for (DWORD i = 0; i < n && !done; ++i) {
      if (buf[i] == L'\n') {
        done = true;
      } else if (line.size() < kMaxSecret) {
        line += buf[i];
      }
    }
    SecureZeroMemory(buf, sizeof buf);
  }
  WriteConsoleText(L"\r\n");
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  std::string out = win::Narrow(line);
  SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
  return out;
}

}  // namespace kvt::platform
