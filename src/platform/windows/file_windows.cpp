// File on a Win32 HANDLE. Files are opened with every kind of sharing, as a
// POSIX descriptor would allow, so that a resumed download can be hashed,
// renamed or deleted by others while it is open here.
#include "base/format.h"
#include "platform/file.h"
#include "platform/file_kind.h"
#include "platform/windows/win32.h"

namespace kvt::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE H(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

Result<File> File::OpenRead(std::string_view path) {
  HANDLE h = ::CreateFileW(win::SysPath(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::WinError("open", path, ::GetLastError()));
  return File(reinterpret_cast<intptr_t>(h), std::string(path));
}

Result<File> File::OpenReadRegular(std::string_view path) {
  // CreateFile neither waits on a named pipe nor opens a folder (that needs
  // FILE_FLAG_BACKUP_SEMANTICS); what it does open may still be a pipe or a
  // device such as NUL or CON, which have no end to read to.
  TRY_ASSIGN(File file, OpenRead(path));
  if (::GetFileType(H(file.handle_)) != FILE_TYPE_DISK) {
    return Fail(Errorf("%s is not a regular file", path));
  }
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(H(file.handle_), FileBasicInfo, &info, sizeof info)) {
    return Fail(win::WinError("stat", path, ::GetLastError()));
  }
  if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Fail(Errorf("%s is not a regular file", path));
  }
  return file;
}

Result<File> File::OpenWrite(std::string_view path) {
  // OPEN_ALWAYS creates a missing file and never truncates an existing one.
  HANDLE h = ::CreateFileW(win::SysPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win::WinError("open", path, ::GetLastError()));
  return File(reinterpret_cast<intptr_t>(h), std::string(path));
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(H(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) ::CloseHandle(H(handle_));
}

Result<int64_t> File::SeekEnd() {
  LARGE_INTEGER zero{}, pos{};
  if (!::SetFilePointerEx(H(handle_), zero, &pos, FILE_END)) {
    return Fail(win::WinError("seek", path_, ::GetLastError()));
  }
  return static_cast<int64_t>(pos.QuadPart);
}

Status File::Seek(int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!::SetFilePointerEx(H(handle_), to, nullptr, FILE_BEGIN)) {
    return Fail(win::WinError("seek", path_, ::GetLastError()));
  }
  return {};
}

Status File::Truncate(int64_t size) {
  // SetEndOfFile would cut at the position and need a seek there and back;
  // setting the end-of-file information leaves the position alone.
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(H(handle_), FileEndOfFileInfo, &info, sizeof info)) {
    return Fail(win::WinError("truncate", path_, ::GetLastError()));
  }
  return {};
}

Result<int64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(H(handle_), &size)) {
    return Fail(win::WinError("stat", path_, ::GetLastError()));
  }
  return static_cast<int64_t>(size.QuadPart);
}

Result<size_t> File::Read(std::span<char> buf) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(H(handle_), buf.data(), want, &n, nullptr)) {
    return Fail(win::WinError("read", path_, ::GetLastError()));
  }
  return static_cast<size_t>(n);
}

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(H(handle_), data.data(), chunk, &n, nullptr)) {
      return Fail(win::WinError("write", path_, ::GetLastError()));
    }
    data.remove_prefix(n);
  }
  return {};
}

Status File::Sync() {
  // FlushFileBuffers writes the data and the file's size (its metadata) to
  // the device, as fsync does.
  if (!::FlushFileBuffers(H(handle_))) return Fail(win::WinError("sync", path_, ::GetLastError()));
  return {};
}

Status File::Close() {
  if (handle_ == -1) return {};
  const HANDLE h = H(handle_);
  handle_ = -1;
  if (!::CloseHandle(h)) return Fail(win::WinError("close", path_, ::GetLastError()));
  return {};
}

}  // namespace kvt::platform
