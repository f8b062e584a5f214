// File services on Win32. Every path goes through win::SysPath, so UTF-8
// names and long paths work; std::filesystem is not used, because its
// narrow-string forms would read paths in the ANSI code page.
//
// Where Windows differs from POSIX:
// - A rename replaces its target with MoveFileExW(MOVEFILE_REPLACE_EXISTING
//   | MOVEFILE_WRITE_THROUGH): the call returns only once the new name is on
//   the disk, which is what the folder flush after a rename achieves on
//   POSIX. A folder itself cannot be flushed here, so SyncDir does nothing.
// - An open file (a running program) can be renamed but neither replaced
//   nor deleted; callers rename such files aside. A rename blocked by a
//   file that someone else has open is tried again for as long as the
//   caller allows (about a second unless it says otherwise).
// - There is no execute bit: a file runs because of its name.
#include <chrono>
#include <vector>

#include "base/device_name.h"
#include "base/format.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/windows/win32.h"

namespace kvt::platform {
namespace {

using win::Handle;
using win::SysPath;
using win::WinError;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

DWORD Attributes(std::string_view path) { return ::GetFileAttributesW(SysPath(path).c_str()); }

bool IsRealDir(DWORD attrs) {
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Deletes one file or empty folder. A read-only file (which DeleteFileW
// refuses) is made writable first, as a POSIX unlink would not care.
DWORD RemoveOne(std::string_view path) {
  const std::wstring p = SysPath(path);
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return ::RemoveDirectoryW(p.c_str()) ? ERROR_SUCCESS : ::GetLastError();
  }
  if (::DeleteFileW(p.c_str())) return ERROR_SUCCESS;
  DWORD err = ::GetLastError();
  if (err == ERROR_ACCESS_DENIED && (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
      ::SetFileAttributesW(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
    if (::DeleteFileW(p.c_str())) return ERROR_SUCCESS;
    err = ::GetLastError();
    ::SetFileAttributesW(p.c_str(), attrs);
  }
  return err;
}

// Calls visit(name, attributes) for every entry of dir but "." and "..".
// Returns ERROR_SUCCESS or the code that stopped the listing.
template <typename Visit>
DWORD EachEntry(std::string_view dir, Visit&& visit) {
  const std::wstring pattern = SysPath(JoinPath({dir, "*"}));
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A drive's root has no "." entry, so an empty one matches nothing.
    if (err == ERROR_FILE_NOT_FOUND && IsRealDir(Attributes(dir))) return ERROR_SUCCESS;
    return err;
  }
  DWORD result = ERROR_SUCCESS;
  do {
    const std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    visit(win::Narrow(name), fd.dwFileAttributes);
  } while (::FindNextFileW(h, &fd));
  if (const DWORD err = ::GetLastError(); err != ERROR_NO_MORE_FILES) result = err;
  ::FindClose(h);
  return result;
}

// Removes path and everything below it; the first failure is kept in
// first_error while the rest is still removed.
void RemoveTree(const std::string& path, DWORD attrs, DWORD& first_error) {
  if (IsRealDir(attrs)) {
    const DWORD err = EachEntry(path, [&](const std::string& name, DWORD child_attrs) {
      RemoveTree(JoinPath({path, name}), child_attrs, first_error);
    });
    if (err != ERROR_SUCCESS && first_error == ERROR_SUCCESS) first_error = err;
  }
  // A link to a folder is removed as a link; what it points to stays.
  const DWORD err = RemoveOne(path);
  if (err != ERROR_SUCCESS && !win::IsNotFound(err) && first_error == ERROR_SUCCESS) {
    first_error = err;
  }
}

void Walk(const std::string& dir, std::vector<std::string>& files) {
  (void)EachEntry(dir, [&](const std::string& name, DWORD attrs) {
    const std::string full = JoinPath({dir, name});
    if (IsRealDir(attrs)) {
      Walk(full, files);
    } else {
      files.push_back(full);
    }
  });
}

}  // namespace

Result<std::string> ReadFile(std::string_view path) {
  Handle h(::CreateFileW(SysPath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Fail(WinError("open", path, ::GetLastError()));
  std::string data;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) {
    data.reserve(static_cast<size_t>(size.QuadPart));
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return Fail(WinError("read", path, ::GetLastError()));
    }
    if (n == 0) break;
    data.append(buf.data(), n);
  }
  return data;
}

Status MakeDirs(std::string_view path) {
  const std::string p = CleanPath(path);
  const DWORD attrs = Attributes(p);
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return Fail(WinError("mkdir", path, ERROR_DIRECTORY));
  }
  const std::string parent = DirName(p);
  if (parent != p) TRY(MakeDirs(parent));
  if (!::CreateDirectoryW(SysPath(p).c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    // Another process may have made it in the meantime.
    if (err != ERROR_ALREADY_EXISTS || !IsDir(p)) return Fail(WinError("mkdir", path, err));
  }
  return {};
}

namespace {

// Creates path as disposition says, writes data, flushes it and closes it.
Status WriteWithDisposition(std::string_view path, std::string_view data, uint32_t mode,
                            DWORD disposition, DWORD flags) {
  // The only permission a Windows file has of the POSIX bits is "no one may
  // write", the read-only attribute.
  const DWORD attrs = (mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  Handle h(::CreateFileW(SysPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, disposition, attrs | flags, nullptr));
  if (!h.valid()) return Fail(WinError("open", path, ::GetLastError()));
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h.get(), data.data(), chunk, &n, nullptr)) {
      return Fail(WinError("write", path, ::GetLastError()));
    }
    data.remove_prefix(n);
  }
  if (!::FlushFileBuffers(h.get())) return Fail(WinError("sync", path, ::GetLastError()));
  if (!::CloseHandle(h.release())) return Fail(WinError("close", path, ::GetLastError()));
  return {};
}

}  // namespace

Status WriteFileDurably(std::string_view path, std::string_view data, uint32_t mode) {
  return WriteWithDisposition(path, data, mode, CREATE_ALWAYS, 0);
}

Status CreateFileDurably(std::string_view path, std::string_view data, uint32_t mode) {
  // CREATE_NEW fails on any existing name; opening the reparse point itself
  // keeps a link that leads nowhere from creating its target.
  return WriteWithDisposition(path, data, mode, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT);
}

namespace {

// Whether a rename of from to to that access is denied to may be blocked by
// a reader holding one of them open, and worth trying again. Not when
// either name is a device (Windows opens the device, which refuses the same
// way every time) nor when to is a folder, which nothing replaces.
bool MayBeHeldOpen(std::string_view from, std::string_view to) {
  const auto name = [](std::string_view path) { return path.substr(path.find_last_of("\\/") + 1); };
  if (DeviceName(name(from)) || DeviceName(name(to))) return false;
  const DWORD to_attrs = Attributes(to);
  return to_attrs == INVALID_FILE_ATTRIBUTES || (to_attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

Status RenameReplace(std::string_view from, std::string_view to,
                     std::chrono::milliseconds wait_for_holders) {
  const std::wstring wfrom = SysPath(from);
  const std::wstring wto = SysPath(to);
  // Also renames the file of the running executable: the loader opens it
  // with delete sharing, which allows a rename (but not an overwrite).
  //
  // Anyone holding either file open without FILE_SHARE_DELETE blocks the
  // move: a front end polling status.json through the C runtime (whose
  // fopen does not share delete), a virus scanner looking at a file just
  // written. That shows as a sharing violation or as access denied, and such
  // readers mostly let go within moments, so the move is tried again for a
  // while before the failure counts; without it a commit would fail after
  // its folder was already swapped in. A caller that tries again later
  // anyway (the status file in the middle of a run) asks for no wait.
  constexpr DWORD kBusyPauseMs = 20;
  const auto deadline = std::chrono::steady_clock::now() + wait_for_holders;
  for (;;) {
    if (::MoveFileExW(wfrom.c_str(), wto.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const DWORD err = ::GetLastError();
    const bool busy =
        err == ERROR_SHARING_VIOLATION || (err == ERROR_ACCESS_DENIED && MayBeHeldOpen(from, to));
    if (!busy) return Fail(WinError("rename", std::string(from) + " " + std::string(to), err));
    if (std::chrono::steady_clock::now() >= deadline) {
      const Error e = WinError("rename", std::string(from) + " " + std::string(to), err);
      if (wait_for_holders.count() <= 0) {
        return Fail(e.text() + " (another program may hold the file open)");
      }
      return Fail(
          Sprintf("%s (still so after retrying for %dms: another program may hold the "
                  "file open)",
                  e.text(), wait_for_holders.count()));
    }
    ::Sleep(kBusyPauseMs);
  }
}

Status SyncDir(std::string_view) { return {}; }

bool FileExists(std::string_view path) { return Attributes(path) != INVALID_FILE_ATTRIBUTES; }

bool IsDir(std::string_view path) {
  const DWORD attrs = Attributes(path);
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A running program's file is opened by the system without write sharing,
// so opening it for writing fails with a sharing violation. The access,
// share mode and the codes that count as "not locked" are fixed: a
// read-only or protected file is no sign of a running player, and a
// failure nobody expected leans towards "in use", which only makes the
// caller wait or refuse rather than overwrite a running program.
bool FileLocked(std::string_view path) {
  HANDLE h = ::CreateFileW(SysPath(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return false;
  }
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_ACCESS_DENIED:
      return false;
    default:
      return true;
  }
}

Status RemoveFile(std::string_view path) {
  if (const DWORD err = RemoveOne(path); err != ERROR_SUCCESS) {
    return Fail(WinError("remove", path, err));
  }
  return {};
}

Status RemoveAll(std::string_view path) {
  const DWORD attrs = Attributes(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (win::IsNotFound(err)) return {};
    return Fail(WinError("remove", path, err));
  }
  DWORD first_error = ERROR_SUCCESS;
  RemoveTree(std::string(path), attrs, first_error);
  if (first_error != ERROR_SUCCESS) return Fail(WinError("remove", path, first_error));
  return {};
}

Status HardLink(std::string_view target, std::string_view link) {
  if (!::CreateHardLinkW(SysPath(link).c_str(), SysPath(target).c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    return Fail(WinError("link", std::string(target) + " " + std::string(link), err));
  }
  return {};
}

Status MarkExecutable(std::string_view) { return {}; }

Result<int64_t> FileSize(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(SysPath(path).c_str(), GetFileExInfoStandard, &data)) {
    return Fail(WinError("stat", path, ::GetLastError()));
  }
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::vector<int64_t> FileSizes(std::string_view dir, std::span<const std::string_view> rel_paths) {
  std::vector<int64_t> sizes;
  sizes.reserve(rel_paths.size());
  for (const std::string_view rel : rel_paths) {
    const auto size = FileSize(JoinPath({dir, FromSlash(rel)}));
    sizes.push_back(size ? *size : -1);
  }
  return sizes;
}

Result<DiskSpace> FreeSpace(std::string_view path) {
  const std::wstring sys = SysPath(path);
  ULARGE_INTEGER avail{};
  if (!::GetDiskFreeSpaceExW(sys.c_str(), &avail, nullptr, nullptr)) {
    return Fail(WinError("statfs", path, ::GetLastError()));
  }
  DiskSpace space;
  space.free_bytes = static_cast<int64_t>(avail.QuadPart);
  // The cluster size is asked of the volume's root; where that fails the
  // common NTFS cluster of 4 KiB stands in.
  std::wstring volume(sys.size() + 2, L'\0');
  DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, clusters = 0;
  if (::GetVolumePathNameW(sys.c_str(), volume.data(), static_cast<DWORD>(volume.size())) &&
      ::GetDiskFreeSpaceW(volume.c_str(), &sectors_per_cluster, &bytes_per_sector, &free_clusters, &clusters) &&
      sectors_per_cluster > 0 && bytes_per_sector > 0) {
    space.block_bytes = static_cast<int64_t>(sectors_per_cluster) * bytes_per_sector;
  }
  return space;
}

DirListing ListDir(std::string_view path) {
  DirListing out;
  const DWORD err =
      EachEntry(path, [&](const std::string& name, DWORD) { out.names.push_back(name); });
  if (err != ERROR_SUCCESS) out.error = WinError("open", path, err);
  return out;
}

std::vector<std::string> WalkFiles(std::string_view root) {
  std::vector<std::string> files;
  Walk(std::string(root), files);
  return files;
}

}  // namespace kvt::platform
