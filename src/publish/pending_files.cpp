#include "publish/pending_files.h"

#include <array>
#include <optional>
#include <set>
#include <utility>

#include "base/format.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "platform/flush_fs.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp_name.h"
#include "publish/file_digest.h"
#include "publish/folder_store.h"
#include "release/content_address.h"

namespace kvt::publish {
namespace {

// The waiting file rel, when pending holds it.
std::optional<std::string> Waiting(std::string_view pending, std::string_view rel) {
  if (pending.empty()) return std::nullopt;
  std::string path = StorePath(pending, rel);
  if (!platform::FileExists(path) || platform::IsDir(path)) return std::nullopt;
  return path;
}

// A temporary file beside a store file's place, removed when done with
// (a Put that took it in has moved it already).
class TempCopy {
 public:
  explicit TempCopy(std::string path) : path_(std::move(path)) {}
  ~TempCopy() { (void)platform::RemoveFile(path_); }  // gone already once taken in
  TempCopy(const TempCopy&) = delete;
  TempCopy& operator=(const TempCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Error NotWhatItIs(const PendingFile& f, uint64_t size, const Bytes32& sha256) {
  return Errorf(
      "%s waiting in the stage is not the file the release names (%d bytes, SHA-256 "
      "%s, where %d bytes and %s were expected): damaged on its way; stage the release "
      "again",
      f.local, size, Hex(sha256), f.size, Hex(f.sha256));
}

// Copies f to `to` (empty: only reads it), checking its size and SHA-256
// on the way; flushed when sync is set.
Status CopyChecked(const PendingFile& f, const std::string& to, bool sync) {
  TRY_ASSIGN(platform::File in, platform::File::OpenReadRegular(f.local));
  std::optional<platform::File> out;
  if (!to.empty()) {
    TRY_ASSIGN(out, platform::File::OpenWrite(to));
  }
  std::array<char, 64 * 1024> buf;
  Sha256 h;
  uint64_t size = 0;
  for (;;) {
    TRY_ASSIGN(const size_t n, in.Read(buf));
    if (n == 0) break;
    h.Update(buf.data(), n);
    size += n;
    if (out) TRY(out->Write({buf.data(), n}));
  }
  const Bytes32 sha256 = h.Final();
  if (size != f.size || sha256 != f.sha256) return Fail(NotWhatItIs(f, size, sha256));
  if (!out) return {};
  if (sync) TRY(out->Sync());
  return out->Close();
}

}  // namespace

Result<PendingPlan> PlanPending(StoreWriter& store, std::string_view pending, const Engine& release,
                                const PatchIndex* index) {
  PendingPlan plan;
  std::set<Bytes32> seen;
  for (const Component& c : release.components) {
    for (const EngineFile& f : c.files) {
      if (!seen.insert(f.object_hash).second) continue;
      const std::string rel = ObjectPath(f.object_hash);
      const auto waiting = Waiting(pending, rel);
      TRY_ASSIGN(const std::optional<int64_t> there, store.Exists(rel));
      // Content addressed: an object of the right size in the store is
      // the one the release names.
      if (there && *there == static_cast<int64_t>(f.object_size)) {
        if (waiting) ++plan.held;
        continue;
      }
      if (!waiting) {
        if (pending.empty()) {
          return Fail(
              Errorf("object %s of %s file %q is %s in the store; upload the release's "
                     "objects before committing",
                     rel, c.name, f.path, there ? "of the wrong size" : "missing"));
        }
        return Fail(
            Errorf("object %s of %s file %q is %s in the store and not in the stage "
                   "(%s): the stage's pending folder must travel with it",
                   rel, c.name, f.path, there ? "of the wrong size" : "missing", pending));
      }
      TRY_ASSIGN(const int64_t size, platform::FileSize(*waiting));
      if (size != static_cast<int64_t>(f.object_size)) {
        return Fail(
            Errorf("%s waiting in the stage has %d bytes, where object %s of %s file %q "
                   "has %d: damaged on its way; stage the release again",
                   *waiting, size, rel, c.name, f.path, f.object_size));
      }
      plan.objects.push_back({rel, *waiting, f.object_size, f.object_hash});
    }
  }
  if (index == nullptr) return plan;
  for (const auto& [key, patch] : index->patches) {
    const std::string rel = PatchPath(key.first, key.second);
    const auto waiting = Waiting(pending, rel);
    TRY_ASSIGN(const std::optional<int64_t> there, store.Exists(rel));
    if (there && *there == static_cast<int64_t>(patch.size)) {
      // A patch is named by the files it joins, not by its bytes: the
      // store's copy is the same file only when its digest says so.
      bool same = !waiting;
      if (waiting) {
        const auto local = store.LocalPath(rel);
        if (!local) {
          same = true;  // not to be read in place; its size is all there is
        } else {
          TRY_ASSIGN(const auto digest, DigestFile(*local));
          same = digest.first == patch.sha256;
        }
      }
      if (same) {
        if (waiting) ++plan.held;
        continue;
      }
    }
    if (!waiting) {
      return Fail(
          Errorf("patch %s, which the staged patch index lists, is %s in the store%s; "
                 "stage the release again",
                 rel, there ? "of another size" : "missing",
                 pending.empty() ? "" : " and not in the stage (" + std::string(pending) + ")"));
    }
    TRY_ASSIGN(const int64_t size, platform::FileSize(*waiting));
    if (size != static_cast<int64_t>(patch.size)) {
      return Fail(
          Errorf("%s waiting in the stage has %d bytes, where the staged patch index "
                 "lists %d: damaged on its way; stage the release again",
                 *waiting, size, patch.size));
    }
    plan.patches.push_back({rel, *waiting, patch.size, patch.sha256});
  }
  return plan;
}

Status TakePending(StoreWriter& store, const PendingPlan& plan) {
  std::vector<const PendingFile*> files;
  for (const PendingFile& f : plan.objects) files.push_back(&f);
  for (const PendingFile& f : plan.patches) files.push_back(&f);
  if (files.empty()) return {};
  // The copies go beside their places, so taking them in is a rename in
  // the store's own file system whatever file system the stage is on; the
  // stage keeps its files until it is removed, so a commit stopped here
  // can be run again. They are durable before any is taken in: one flush
  // of the file system where it can be had, else each file.
  const bool flush_each = !platform::CanFlushFileSystem();
  std::vector<std::unique_ptr<TempCopy>> temps;
  std::vector<LocalPut> puts;
  std::string some_dir;
  for (const PendingFile* f : files) {
    const auto dest = store.LocalPath(f->rel);
    if (!dest) {
      TRY(CopyChecked(*f, "", false));
      puts.push_back({f->rel, f->local});
      continue;
    }
    const std::string dir = platform::DirName(*dest);
    TRY(platform::MakeDirs(dir));
    if (some_dir.empty()) some_dir = dir;
    const TempCopy& temp =
        *temps.emplace_back(std::make_unique<TempCopy>(platform::TempPathBeside(*dest)));
    TRY(CopyChecked(*f, temp.path(), flush_each));
    puts.push_back({f->rel, temp.path()});
  }
  if (!temps.empty() && !flush_each) TRY(platform::FlushFileSystem(some_dir));
  return store.Put(puts);
}

}  // namespace kvt::publish
