#include "platform/windows/win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/path.h"

namespace kvt::platform::win {
namespace {

// The program writes "\n" line ends on every platform (status lines, the
// version line, verify output); the C runtime's text mode would turn each
// into "\r\n" on the way out, so the standard streams carry bytes as they
// are written, from before main on. This file is part of every program that
// uses the seam, so the setting always comes with it.
[[maybe_unused]] const bool kBinaryStdio = [] {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

// The system's texts are read with FORMAT_MESSAGE_IGNORE_INSERTS: filling
// them in by FormatMessageW would need as many arguments as the text has
// inserts, and a text with more than were given reads past them. So each
// insert ("%1", "%2!s!") comes back as it is and is replaced here.
std::string FillInserts(std::string_view text, std::string_view subject) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%' || i + 1 >= text.size() || text[i + 1] < '1' || text[i + 1] > '9') {
      out += text[i++];
      continue;
    }
    size_t end = i + 2;
    while (end < text.size() && digit(text[end])) ++end;
    if (end < text.size() && text[end] == '!') {
      const size_t close = text.find('!', end + 1);
      if (close != std::string_view::npos) end = close + 1;
    }
    out += subject;
    i = end;
  }
  return out;
}

}  // namespace

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  // Without MB_ERR_INVALID_CHARS every invalid byte becomes U+FFFD, so the
  // conversion cannot fail on content.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                          nullptr, nullptr);
  }
  return out;
}

std::wstring SysPath(std::string_view path) {
  // 248 is the longest folder name CreateDirectoryW takes without the
  // prefix (MAX_PATH less room for an 8.3 file name).
  constexpr size_t kShortLimit = 248;
  if (path.size() < kShortLimit || path.starts_with("\\\\?\\")) return Widen(path);
  // The prefix turns off every bit of path parsing ('/' is no separator and
  // "." and ".." are names), so the path must be absolute and clean first.
  const auto abs = AbsPath(path);
  if (!abs) return Widen(path);
  const std::string& p = *abs;
  if (p.starts_with("\\\\")) return L"\\\\?\\UNC\\" + Widen(std::string_view(p).substr(2));
  return L"\\\\?\\" + Widen(p);
}

bool IsNotFound(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
         code == ERROR_BAD_NETPATH;
}

std::string SystemMessage(DWORD code, HMODULE module, std::string_view subject) {
  wchar_t* buf = nullptr;
  const DWORD source = module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS, module, code, 0,
      reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string reason;
  if (n > 0 && buf != nullptr) reason = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  if (reason.empty()) return "error " + std::to_string(code);
  // "The system cannot ..." reads as part of a sentence after a colon;
  // an initialism such as "DNS ..." keeps its capitals.
  if (reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  // After the change of case: a name put in keeps its own letters.
  return FillInserts(reason, subject.empty() ? std::string_view("the file") : subject);
}

Error WinError(std::string_view op, std::string_view path, DWORD code) {
  const size_t sep = path.find_last_of("\\/");
  const std::string reason =
      SystemMessage(code, nullptr, sep == std::string_view::npos ? path : path.substr(sep + 1));
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += reason;
  ErrorKind kind = ErrorKind::kPlain;
  if (IsNotFound(code)) kind = ErrorKind::kNotFound;
  if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) kind = ErrorKind::kDiskFull;
  return Error(kind, std::move(text));
}

}  // namespace kvt::platform::win
