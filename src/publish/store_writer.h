// StoreWriter: the one way the publisher reaches the engine store it writes.
// Every write of init, publish, stage commit, timestamp renewal and root
// rotation, objects and patches included, and the reads of the store's
// state go through it, so a store need not be a local folder (FolderStore
// is the one that is) and tests can fail each write in turn. Paths are
// store-relative with forward slashes ("meta/<hash>.kvtm").
//
// What the publisher relies on: a Put is whole or absent, never a part; a
// change becomes visible to clients only through PutLast (the timestamp, or
// a new root), which is therefore the last write of every change and is
// made only while the file still holds what the publisher read, so two
// publishers cannot silently undo each other's release. Every change runs
// under the store's lock (Lock), from reading the store's state to its last
// write, so two publishers on one store take turns instead of racing; the
// compare in PutLast is what is left for stores that cannot be locked.
// Local files that
// are not the store (key files, stage folders, component folders) never
// pass through here.
//
// Exists, Read and LocalPath may be called from several threads at once
// (the workers that store objects ask whether each is there); the rest from
// one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kvt::publish {

// A finished local file for Put to take into the store as rel.
struct LocalPut {
  std::string rel;
  std::string local;
};

// A file of the store with its size, as ListFiles gives it.
struct StoreFile {
  std::string rel;
  int64_t size = 0;
  // A tag of its content where the store keeps one (a bucket's ETag,
  // without its quotes), else empty.
  std::string etag;
};

// Held while one change is prepared and written; released when destroyed.
class StoreLock {
 public:
  virtual ~StoreLock() = default;
};

class StoreWriter {
 public:
  virtual ~StoreWriter() = default;

  // The store as its user named it, for messages.
  virtual std::string Name() const = 0;

  // The size of the store file rel, or nullopt when the store has none.
  virtual Result<std::optional<int64_t>> Exists(std::string_view rel) = 0;

  // The whole store file rel; an error of kind ErrorKind::kNotFound when the
  // store has none.
  virtual Result<std::string> Read(std::string_view rel) = 0;

  // The names of the files directly in the store folder prefix ("meta"), in
  // no particular order; empty when there is none.
  virtual Result<std::vector<std::string>> List(std::string_view prefix) = 0;

  // Every file under the folder prefix ("" for the whole store), at any
  // depth, with its size, in no particular order: what a copy of the store
  // compares to learn what it lacks, in a few requests rather than one per
  // file. A store that cannot list its files so fails (the default).
  virtual Result<std::vector<StoreFile>> ListFiles(std::string_view prefix);

  // Writes data as rel, replacing what was there: readers see the old file
  // or the new one, never a part.
  virtual Status Put(std::string_view rel, std::string_view data) = 0;

  // Takes each local file into the store as its rel, in order, replacing
  // what was there. Local files too large to hold in memory (objects,
  // patches) come this way; their bytes must already be on stable storage.
  // A local file may be gone afterwards (moved in); the caller removes what
  // is left. On failure the files before the failed one are in the store
  // (a store that takes several at once: any of them may be).
  virtual Status Put(std::span<const LocalPut> files) = 0;

  // The write that makes a change visible: data as rel, made only while rel
  // still holds old (nullopt: while the store has no rel), so a change
  // decided on what was read is never written over another one.
  virtual Status PutLast(std::string_view rel, std::string_view data,
                         const std::optional<std::string>& old) = 0;

  // Where the store file rel lies on this machine when the store is a local
  // folder: large files are read there in place, and the local files for
  // Put are written beside their place, so that taking them in is a rename.
  // nullopt for a store elsewhere. The file need not exist.
  virtual std::optional<std::string> LocalPath(std::string_view rel) const = 0;

  // Takes the store for one change, against every other publisher that
  // locks it, and keeps it until the lock is destroyed. When another holds
  // it, calls on_wait once (may be empty) and waits. A store that cannot be
  // locked, or that is not a store yet, gives a null lock.
  virtual Result<std::unique_ptr<StoreLock>> Lock(const std::function<void()>& on_wait) = 0;

  // Removes the temporary files that a publisher killed part-way left
  // behind, and returns how many. Only under Lock: then no other publisher
  // is writing any.
  virtual Result<int64_t> RemoveLeftovers() = 0;
};

// Every temporary file a publisher writes into a store has a name that
// starts with a dot (".kvt-*.tmp" beside its place, "objects/.incoming-*"),
// and no store file does: a copy or upload of the store leaves out names
// that start with a dot.
bool IsLeftoverName(std::string_view name);

// The start of the name of an object being written into objects/.
inline constexpr std::string_view kIncomingPrefix = ".incoming-";

// LocalPath(rel), or an error naming what needed it when the store is not a
// local folder.
Result<std::string> RequireLocalPath(const StoreWriter& store, std::string_view rel,
                                     std::string_view what);

}  // namespace kvt::publish
