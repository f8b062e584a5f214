#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/posix/sys_error.h"

namespace kvt::platform {
namespace {

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error close found (on some file systems the
  // last write error shows only here).
  int Close() {
    const int rc = ::close(fd_);
    // Keeps the destructor from closing the number again, when it may already belong to another
    // file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadFile(std::string_view path) {
  const std::string p(path);
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  std::string data;
  struct stat st {};
  // The size is only a hint that saves reallocations. Some files, such as those under /proc,
  // report 0 yet have content, so the loop reads until read returns 0.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status MakeDirs(std::string_view path) {
  const std::string p = CleanPath(path);
  struct stat st {};
  // stat follows links, so a link to a folder counts as the folder.
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  const std::string parent = DirName(p);
  // Parents come first: for "a/b" with neither present, "a" is made and then "a/b". The comparison
  // ends the recursion at a path that is its own parent, as "." is.
  if (parent != p) TRY(MakeDirs(parent));
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return Fail(SysError("mkdir", path, errno));
  return {};
}

namespace {

// Opens path with the flags (creating it with mode), writes data, flushes
// it and closes it.
Status WriteWithFlags(std::string_view path, std::string_view data, uint32_t mode, int flags) {
  const std::string p(path);
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Must come before the close: a successful close alone does not mean the data has reached the
  // disk.
  if (::fsync(fd.get()) != 0) return Fail(SysError("sync", path, errno));
  if (fd.Close() != 0) return Fail(SysError("close", path, errno));
  return {};
}

}  // namespace

Status WriteFileDurably(std::string_view path, std::string_view data, uint32_t mode) {
  // The mode counts only when the file is created, and the umask narrows it; an existing file
  // keeps its own.
  return WriteWithFlags(path, data, mode, O_TRUNC);
}

Status CreateFileDurably(std::string_view path, std::string_view data, uint32_t mode) {
  // O_EXCL alone refuses a link already; O_NOFOLLOW says so twice.
  return WriteWithFlags(path, data, mode, O_EXCL | O_NOFOLLOW);
}

// No reader holds a rename up here: it replaces the name, not the file.
Status RenameReplace(std::string_view from, std::string_view to, std::chrono::milliseconds) {
  const std::string f(from), t(to);
  if (::rename(f.c_str(), t.c_str()) != 0) {
    const int err = errno;
    return Fail(SysError("rename", f + " " + t, err));
  }
  return {};
}

Status SyncDir(std::string_view dir) {
  const std::string d(dir);
  Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return Fail(SysError("sync", dir, errno));
  return {};
}

bool FileExists(std::string_view path) {
  struct stat st {};
  // True for folders too, and false for a link whose target is missing.
  return ::stat(std::string(path).c_str(), &st) == 0;
}

bool IsDir(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kvt::platform

namespace kvt::platform {

// Linux refuses to open a running executable for writing with ETXTBSY, the
// counterpart of a sharing violation elsewhere. The open never creates,
// never truncates and does not block on a FIFO.
bool FileLocked(std::string_view path) {
  const int fd = ::open(std::string(path).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  switch (errno) {
    // These say that the path is missing, is a folder or may not be written, none of which means
    // that somebody is using it.
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EISDIR:  // a folder cannot be opened for writing anywhere
    case EROFS:
      return false;
    default:
      // ETXTBSY ends up here, and so does any error not listed above.
      return true;
  }
}

}  // namespace kvt::platform

#include <dirent.h>
#include <sys/statvfs.h>

#include <filesystem>

namespace kvt::platform {

Status RemoveFile(std::string_view path) {
  // remove also deletes an empty folder, and takes away a link rather than its target.
  if (::remove(std::string(path).c_str()) != 0) return Fail(SysError("remove", path, errno));
  return {};
}

Status RemoveAll(std::string_view path) {
  std::error_code ec;
  // A path that does not exist is no error here, unlike in RemoveFile.
  std::filesystem::remove_all(ToFsPath(path), ec);
  if (ec) return Fail(Error(std::string("remove ") + std::string(path) + ": " + ec.message()));
  return {};
}

Status HardLink(std::string_view target, std::string_view link) {
  // link never replaces: an existing file at the new name fails with EEXIST.
  if (::link(std::string(target).c_str(), std::string(link).c_str()) != 0) {
    const int err = errno;
    return Fail(SysError("link", std::string(target) + " " + std::string(link), err));
  }
  return {};
}

Status MarkExecutable(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  // Execute for whoever may read: 0644 becomes 0755, 0600 becomes 0700.
  const mode_t mode = (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2);
  if (::chmod(p.c_str(), mode) != 0) return Fail(SysError("chmod", path, errno));
  return {};
}

Result<DiskSpace> FreeSpace(std::string_view path) {
  struct statvfs st {};
  if (::statvfs(std::string(path).c_str(), &st) != 0) return Fail(SysError("statfs", path, errno));
  DiskSpace space;
  // f_bavail counts what unprivileged users may still take, leaving out blocks reserved for the
  // superuser.
  space.free_bytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  // The fragment size is the unit space is counted in; its own block size
  // when a file system leaves it unset.
  const auto block = static_cast<int64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
  if (block > 0) space.block_bytes = block;
  return space;
}

Result<int64_t> FileSize(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

std::vector<int64_t> FileSizes(std::string_view dir, std::span<const std::string_view> rel_paths) {
  // -1 stands for a file whose size could not be read; the result keeps the order and length of
  // rel_paths.
  std::vector<int64_t> sizes(rel_paths.size(), -1);
  const int root = ::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return sizes;
  // The folder of the previous file, open: files of one folder come
  // together in a release, so most lookups are a single name in it.
  int folder = root;
  std::string_view folder_path;
  std::string name;
  for (size_t i = 0; i < rel_paths.size(); ++i) {
    const std::string_view rel = rel_paths[i];
    const size_t slash = rel.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? "" : rel.substr(0, slash);
    if (i == 0 || parent != folder_path) {
      if (folder != root && folder >= 0) ::close(folder);
      // For "bin/a", "bin/b", "c" the folder bin is opened once, serves two lookups, and is closed
      // when "c" leads back to root.
      folder = parent.empty() ? root
                              : ::openat(root, std::string(parent).c_str(),
                                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      folder_path = parent;
    }
    // The failed folder is remembered through folder_path, so the files that follow in it are
    // skipped without another open.
    if (folder < 0) continue;
    // Without a slash, npos + 1 wraps to 0 and the whole text is the name.
    name.assign(rel.substr(slash + 1));
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, 0) == 0) sizes[i] = static_cast<int64_t>(st.st_size);
  }
  if (folder != root && folder >= 0) ::close(folder);
  ::close(root);
  return sizes;
}

DirListing ListDir(std::string_view path) {
  DirListing out;
  DIR* dir = ::opendir(std::string(path).c_str());
  if (dir == nullptr) {
    out.error = SysError("open", path, errno);
    return out;
  }
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      // The names read so far stay in the listing beside the error.
      if (errno != 0) out.error = SysError("readdir", path, errno);
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.names.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

std::vector<std::string> WalkFiles(std::string_view root) {
  std::vector<std::string> files;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(
      ToFsPath(root), std::filesystem::directory_options::skip_permission_denied, ec);
  // An error while advancing ends the walk, and the files found until then are returned.
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    // is_directory follows links, so the second test is what lists a link to a folder as a file;
    // the walk does not descend into it.
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) files.push_back(FromFsPath(it->path()));
  }
  return files;
}

}  // namespace kvt::platform
