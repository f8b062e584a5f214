/*
 * Lays a stage's pending folder over a store. Pending is the one test of whether that folder holds
 * a file, and Exists, Read and LocalPath ask it before they turn to store_, so a pending file
 * hides the store's file of the same path. A batch Put and RemoveLeftovers go through a
 * FolderStore opened on the pending folder for that call, which keeps store_ out of every write.
 */
#include "publish/staging_store.h"

#include <set>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "publish/folder_store.h"

namespace kvt::publish {

std::string PendingFolder(std::string_view stage_dir) {
  return platform::JoinPath({stage_dir, kPendingFolder});
}

StagingStore::StagingStore(StoreWriter& store, std::string_view stage_dir)
    : store_(store), pending_(PendingFolder(stage_dir)) {}

std::optional<std::string> StagingStore::Pending(std::string_view rel) const {
  std::string path = StorePath(pending_, rel);
  // A folder is no pending file: for rel "objects" this gives nullopt even when pending/objects
  // exists, and the caller goes on to the store.
  if (!platform::FileExists(path) || platform::IsDir(path)) return std::nullopt;
  return path;
}

Result<std::optional<int64_t>> StagingStore::Exists(std::string_view rel) {
  if (const auto path = Pending(rel)) {
    TRY_ASSIGN(const int64_t size, platform::FileSize(*path));
    return std::optional<int64_t>(size);
  }
  return store_.Exists(rel);
}

Result<std::string> StagingStore::Read(std::string_view rel) {
  if (const auto path = Pending(rel)) return platform::ReadFile(*path);
  return store_.Read(rel);
}

Result<std::vector<std::string>> StagingStore::List(std::string_view prefix) {
  TRY_ASSIGN(std::vector<std::string> names, store_.List(prefix));
  std::set<std::string> seen(names.begin(), names.end());
  // seen starts with the store's names, so a file that lies in both places is returned once;
  // insert copies the name before it is moved into names.
  for (std::string& name : platform::ListDir(StorePath(pending_, prefix)).names) {
    if (seen.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

Status StagingStore::Put(std::string_view rel, std::string_view) {
  return Fail(
      Errorf("%s: a staged change writes %s only when it is committed", store_.Name(), rel));
}

Status StagingStore::Put(std::span<const LocalPut> files) {
  FolderStore pending(pending_);
  return pending.Put(files);
}

Status StagingStore::PutLast(std::string_view rel, std::string_view,
                             const std::optional<std::string>&) {
  return Fail(
      Errorf("%s: a staged change writes %s only when it is committed", store_.Name(), rel));
}

std::optional<std::string> StagingStore::LocalPath(std::string_view rel) const {
  if (auto path = Pending(rel)) return path;
  // A file the store holds is read where it lies; anything that is not a
  // file there (a folder such as "objects", or nothing) is the pending
  // area's, so that what is written beside it lands in the stage.
  if (auto path = store_.LocalPath(rel);
      path && platform::FileExists(*path) && !platform::IsDir(*path)) {
    return path;
  }
  return StorePath(pending_, rel);
}

Result<std::unique_ptr<StoreLock>> StagingStore::Lock(const std::function<void()>&) {
  // A null lock is a success here: callers must take it as nothing to hold, not as a failure.
  return std::unique_ptr<StoreLock>();
}

Result<int64_t> StagingStore::RemoveLeftovers() {
  FolderStore pending(pending_);
  return pending.RemoveLeftovers();
}

}  // namespace kvt::publish
