// Windows: symbolic links and junctions are reparse points that stand for
// another name (name surrogates); other reparse points (cloud placeholders,
// deduplicated files) are the files they look like. What a path leads to is
// asked of the open handle, which the system opened through every link.
#include "platform/file_kind.h"
#include "platform/windows/win32.h"

namespace kvt::platform {
namespace {

using win::Handle;
using win::SysPath;
using win::WinError;

// The path opened for its attributes only, through every link: a folder
// too (backup semantics), and sharing everything, so nobody is disturbed.
Result<Handle> OpenTarget(std::string_view path) {
  Handle h(::CreateFileW(SysPath(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(WinError("open", path, ::GetLastError()));
  return h;
}

}  // namespace

Result<FileKind> EntryKind(std::string_view path) {
  WIN32_FIND_DATAW found{};
  const HANDLE find = ::FindFirstFileW(SysPath(path).c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return Fail(WinError("stat", path, ::GetLastError()));
  ::FindClose(find);
  const DWORD attrs = found.dwFileAttributes;
  // dwReserved0 holds the reparse tag of a reparse point.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(found.dwReserved0)) {
    return FileKind::kLink;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::kFolder;
  if ((attrs & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::kDevice;
  return FileKind::kFile;
}

Result<FileKind> TargetKind(std::string_view path) {
  TRY_ASSIGN(const Handle h, OpenTarget(path));
  switch (::GetFileType(h.get())) {
    case FILE_TYPE_DISK:
      break;
    case FILE_TYPE_CHAR:
      return FileKind::kDevice;
    case FILE_TYPE_PIPE:
      return FileKind::kFifo;
    default:
      return FileKind::kOther;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) {
    return Fail(WinError("stat", path, ::GetLastError()));
  }
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kFolder
                                                                  : FileKind::kFile;
}

Result<std::string> ResolvedPath(std::string_view path) {
  TRY_ASSIGN(const Handle h, OpenTarget(path));
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), out.data(), static_cast<DWORD>(out.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return Fail(WinError("resolve", path, ::GetLastError()));
    if (n < out.size()) {
      out.resize(n);
      break;
    }
    out.resize(n);  // n counts the terminating zero when the buffer was short
  }
  // The final path comes as "\\?\C:\..." or "\\?\UNC\server\share\...":
  // the ordinary forms compare with paths given by people.
  constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kLong = L"\\\\?\\";
  if (std::wstring_view(out).starts_with(kUnc)) {
    out = L"\\\\" + out.substr(kUnc.size());
  } else if (std::wstring_view(out).starts_with(kLong)) {
    out = out.substr(kLong.size());
  }
  return win::Narrow(out);
}

}  // namespace kvt::platform
