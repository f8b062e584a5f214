#include "publish/folder_store.h"

#include <set>

#include "base/format.h"
#include "base/context.h"
#include "platform/file_lock.h"
#include "platform/flush_fs.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/write_atomic.h"

namespace kvt::publish {

std::string StorePath(std::string_view folder, std::string_view rel) {
  return platform::JoinPath({folder, platform::FromSlash(rel)});
}

Result<std::optional<int64_t>> FolderStore::Exists(std::string_view rel) {
  const std::string path = StorePath(folder_, rel);
  if (!platform::FileExists(path)) return std::optional<int64_t>();
  TRY_ASSIGN(const int64_t size, platform::FileSize(path));
  return std::optional<int64_t>(size);
}

Result<std::string> FolderStore::Read(std::string_view rel) {
  return platform::ReadFile(StorePath(folder_, rel));
}

Result<std::vector<std::string>> FolderStore::List(std::string_view prefix) {
  // A folder that cannot be listed holds nothing the publisher can use.
  return platform::ListDir(StorePath(folder_, prefix)).names;
}

Result<std::vector<StoreFile>> FolderStore::ListFiles(std::string_view prefix) {
  const std::string top = prefix.empty() ? folder_ : StorePath(folder_, prefix);
  std::vector<StoreFile> out;
  for (const std::string& path : platform::WalkFiles(top)) {
    std::string rel = path.substr(folder_.size());
    while (!rel.empty() && rel.front() == platform::Separator()) rel.erase(0, 1);
    for (char& c : rel) {
      if (c == platform::Separator()) c = '/';
    }
    // A file gone since the walk saw it (a temporary file taken into its
    // place) is no longer one of the store's.
    auto size = platform::FileSize(path);
    if (!size && Is(size.error(), ErrorKind::kNotFound)) continue;
    if (!size) return Fail(std::move(size).error());
    out.push_back(StoreFile{std::move(rel), *size, ""});
  }
  return out;
}

Status FolderStore::Put(std::string_view rel, std::string_view data) {
  return platform::WriteAtomic(StorePath(folder_, rel), data);
}

Status FolderStore::Put(std::span<const LocalPut> files) {
  std::set<std::string> dirs;
  for (const LocalPut& f : files) {
    const std::string dest = StorePath(folder_, f.rel);
    std::string dir = platform::DirName(dest);
    if (dirs.insert(dir).second) TRY(platform::MakeDirs(dir));
    TRY(platform::RenameReplace(f.local, dest));
  }
  if (dirs.empty()) return {};
  // The renames are durable before anything that refers to the files is
  // written: one flush of the file system where it can be had, else each
  // folder, which like WriteAtomic's only makes them survive a power cut
  // sooner.
  if (platform::CanFlushFileSystem()) return platform::FlushFileSystem(*dirs.begin());
  for (const std::string& dir : dirs) (void)platform::SyncDir(dir);
  return {};
}

Status FolderStore::PutLast(std::string_view rel, std::string_view data,
                            const std::optional<std::string>& old) {
  // A folder has no compare-and-swap; reading the file just before the
  // rename catches another publisher that wrote it since, which is as much
  // as one machine's folder needs (one publisher per store at a time).
  auto now = platform::ReadFile(StorePath(folder_, rel));
  const bool missing = !now && Is(now.error(), ErrorKind::kNotFound);
  if (!now && !missing) return Fail(std::move(now).error());
  if (old ? (missing || *now != *old) : !missing) {
    return Fail(Errorf("%s: %s changed while this change was prepared; run the command again",
                       folder_, rel));
  }
  return Put(rel, data);
}

namespace {

class FolderLock final : public StoreLock {
 public:
  explicit FolderLock(std::unique_ptr<platform::FileLock> lock) : lock_(std::move(lock)) {}

 private:
  std::unique_ptr<platform::FileLock> lock_;
};

}  // namespace

Result<std::unique_ptr<StoreLock>> FolderStore::Lock(const std::function<void()>& on_wait) {
  // Only a store is locked: a lock file is never left in a folder that a
  // mistyped -store named, and a first init, which makes the store, has
  // nothing to protect yet (PutLast refuses an anchor that appeared).
  if (!platform::FileExists(StorePath(folder_, "root/1.kvtm"))) return std::unique_ptr<StoreLock>();
  TRY_ASSIGN(std::unique_ptr<platform::FileLock> lock,
             platform::FileLock::Acquire(StorePath(folder_, kStoreLockFile), Context(), on_wait));
  return std::unique_ptr<StoreLock>(std::make_unique<FolderLock>(std::move(lock)));
}

Result<int64_t> FolderStore::RemoveLeftovers() {
  int64_t removed = 0;
  for (const std::string& path : platform::WalkFiles(folder_)) {
    const std::string_view name =
        std::string_view(path).substr(path.find_last_of(platform::Separator()) + 1);
    if (!IsLeftoverName(name)) continue;
    TRY(platform::RemoveFile(path));
    ++removed;
  }
  return removed;
}

std::optional<std::string> FolderStore::LocalPath(std::string_view rel) const {
  return StorePath(folder_, rel);
}

}  // namespace kvt::publish
