/*
 * Plans a whole push before writing any of it. PushStore holds the source's lock while a Pusher
 * lists both stores, refuses a destination that is not an older copy, and sorts what is missing
 * into phases that Run then uploads in turn. Same decides whether a file's bytes are already
 * there, and for timestamps and rollout files that differ CheckNotNewer compares the versions.
 * Both read the destination through RemoteBytes, which keeps what it read, so the closing
 * timestamp writes can name the very bytes that were judged.
 */
#include "publish/push.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/format.h"
#include "base/lower_case.h"
#include "crypto/md5.h"
#include "publish/store_layout.h"
#include "release/envelope.h"
#include "release/rollout.h"
#include "release/timestamp.h"

namespace kvt::publish {
namespace {

// The version of a timestamp or rollout file, or nothing when its bytes
// are not one.
std::optional<uint32_t> FileVersion(StoreFileKind kind, std::string_view bytes) {
  // Callers pass kTimestamp or kRollout; another kind would be read as a rollout.
  const Role role = kind == StoreFileKind::kTimestamp ? Role::kTimestamp : Role::kRollout;
  const auto env = ParseSigned(bytes, role);
  if (!env) return std::nullopt;
  if (kind == StoreFileKind::kTimestamp) {
    const auto ts = ParseTimestamp(env->body);
    return ts ? std::optional<uint32_t>(ts->version) : std::nullopt;
  }
  const auto r = ParseRollout(env->body);
  return r ? std::optional<uint32_t>(r->version) : std::nullopt;
}

// An ETag that is the MD5 of the object's bytes: 32 hex digits. Uploads in
// parts and some encryption give other tags, which tell nothing.
bool PlainMd5(std::string_view etag) {
  if (etag.size() != 32) return false;
  return std::all_of(etag.begin(), etag.end(), [](char c) {
    // Both letter cases pass, so a caller has to fold case before comparing the tag.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// "root/12.kvtm" -> 12, for putting roots in order.
uint64_t RootNumber(std::string_view rel) {
  // The five characters of "root/" are skipped unchecked, so rel must be a root file's name.
  // Ordering by number puts root/9.kvtm before root/10.kvtm, where ordering by name would put 10
  // first.
  uint64_t n = 0;
  for (const char c : rel.substr(5)) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Serves one push: Run adds to the maps and the report without clearing them, so a second push
// needs a new Pusher. The stores are held by reference and must outlive it.
class Pusher {
 public:
  Pusher(StoreWriter& from, StoreWriter& to) : from_(from), to_(to) {}

  Result<PushReport> Run(const PushOptions& opt) {
    TRY_ASSIGN(const std::vector<StoreFile> local, from_.ListFiles(""));
    TRY_ASSIGN(const std::vector<StoreFile> remote, to_.ListFiles(""));
    for (const StoreFile& f : remote) remote_[f.rel] = f;

    std::map<StoreFileKind, std::vector<StoreFile>> kinds;
    for (const StoreFile& f : local) {
      const StoreFileKind kind = ClassifyStoreFile(f.rel);
      if (kind != StoreFileKind::kOther) {
        kinds[kind].push_back(f);
        local_[f.rel] = f;
      } else if (!Hidden(f.rel)) {
        out_.left_out.push_back(f.rel);
      }
    }
    std::sort(out_.left_out.begin(), out_.left_out.end());
    const auto top = local_.find("timestamp.kvtm");
    if (top == local_.end()) {
      return Fail(Errorf("%s has no release yet (no timestamp.kvtm): publish one, then push",
                         from_.Name()));
    }
    TRY_ASSIGN(const std::string top_bytes, from_.Read("timestamp.kvtm"));
    out_.timestamp_version = FileVersion(StoreFileKind::kTimestamp, top_bytes).value_or(0);

    TRY(CheckRoots());
    TRY(CheckChannels(kinds[StoreFileKind::kTimestamp]));

    // What to send, phase by phase.
    std::vector<LocalPut> content, indexes, meta, rollouts, roots;
    for (const StoreFileKind kind :
         {StoreFileKind::kObject, StoreFileKind::kPatch, StoreFileKind::kMeta}) {
      for (const StoreFile& f : kinds[kind]) {
        const auto it = remote_.find(f.rel);
        // The name of such a file stands for its content, so an equal size is taken as the same
        // file and nothing is read or hashed.
        if (it != remote_.end() && it->second.size == f.size) {
          if (kind == StoreFileKind::kObject) ++out_.objects_present;
          if (kind == StoreFileKind::kPatch) ++out_.patches_present;
          continue;
        }
        Count(kind == StoreFileKind::kObject  ? out_.objects
              : kind == StoreFileKind::kPatch ? out_.patches
                                              : out_.metadata,
              f);
        TRY_ASSIGN(LocalPut put, Local(f.rel));
        (kind == StoreFileKind::kMeta ? meta : content).push_back(std::move(put));
      }
    }
    for (const StoreFileKind kind : {StoreFileKind::kPatchIndex, StoreFileKind::kRollout}) {
      for (const StoreFile& f : kinds[kind]) {
        // These files keep their name while their content changes, so an equal size cannot settle
        // it as it does above.
        TRY_ASSIGN(const bool same, Same(f));
        if (same) continue;
        if (kind == StoreFileKind::kRollout) TRY(CheckNotNewer(kind, f.rel));
        Count(out_.metadata, f);
        TRY_ASSIGN(LocalPut put, Local(f.rel));
        (kind == StoreFileKind::kPatchIndex ? indexes : rollouts).push_back(std::move(put));
      }
    }
    std::vector<StoreFile> local_roots = kinds[StoreFileKind::kRoot];
    std::sort(local_roots.begin(), local_roots.end(), [](const StoreFile& a, const StoreFile& b) {
      return RootNumber(a.rel) < RootNumber(b.rel);
    });
    for (const StoreFile& f : local_roots) {
      // Presence is enough here: CheckRoots has already compared the roots the other store listed
      // with the folder's.
      if (remote_.contains(f.rel)) continue;
      out_.roots.push_back(f.rel);
      TRY_ASSIGN(LocalPut put, Local(f.rel));
      roots.push_back(std::move(put));
    }
    // The channels' timestamps, then the top level's.
    std::vector<StoreFile> stamps = kinds[StoreFileKind::kTimestamp];
    std::sort(stamps.begin(), stamps.end(), [](const StoreFile& a, const StoreFile& b) {
      const bool a_top = a.rel == "timestamp.kvtm", b_top = b.rel == "timestamp.kvtm";
      // When just one of the two is the top level's, b_top is true only if that one is b, so it
      // sorts last: channels/beta/timestamp.kvtm comes before timestamp.kvtm. Otherwise the names
      // decide.
      return a_top != b_top ? b_top : a.rel < b.rel;
    });
    // These point into stamps, which must not be sorted or grown from here on.
    std::vector<const StoreFile*> stamps_to_send;
    for (const StoreFile& f : stamps) {
      TRY_ASSIGN(const bool same, Same(f));
      if (same) continue;
      TRY(CheckNotNewer(StoreFileKind::kTimestamp, f.rel));
      out_.timestamps.push_back(f.rel);
      stamps_to_send.push_back(&f);
    }
    // The checks and counts are done by now, so a dry run is refused where a push would be and
    // reports the same numbers.
    if (opt.dry_run) return out_;

    // The order of this list is the order of upload. TRY leaves at the first failure, so no phase
    // starts before the earlier ones have succeeded.
    for (const std::vector<LocalPut>* phase : {&content, &indexes, &meta, &rollouts}) {
      if (!phase->empty()) TRY(to_.Put(*phase));
    }
    // One call per root, so root/3 is not tried until root/2 is up, whatever order Put uses within
    // a span.
    for (const LocalPut& root : roots) TRY(to_.Put(std::span(&root, 1)));
    for (const StoreFile* f : stamps_to_send) {
      TRY_ASSIGN(const std::string bytes, from_.Read(f->rel));
      // This is the copy CheckNotNewer judged, out of the cache, and it tells PutLast what it is
      // expected to replace. A fresh read here would hide a write made by someone else in between.
      TRY_ASSIGN(const std::optional<std::string> old, RemoteBytes(f->rel));
      TRY(to_.PutLast(f->rel, bytes, old));
    }
    return out_;
  }

 private:
  // A name with a part that starts with a dot: the lock, a temporary file.
  static bool Hidden(std::string_view rel) {
    return rel.starts_with('.') || rel.find("/.") != std::string_view::npos;
  }

  static void Count(PushCount& count, const StoreFile& f) {
    ++count.files;
    count.bytes += f.size;
  }

  // The upload carries a path and not the bytes, so planning many large files does not load them.
  // If no path can be had, the push fails here, while nothing has been sent.
  Result<LocalPut> Local(const std::string& rel) {
    TRY_ASSIGN(std::string path, RequireLocalPath(from_, rel, "push"));
    return LocalPut{rel, std::move(path)};
  }

  // The other store's bytes of rel, read once; nothing when it has none.
  Result<std::optional<std::string>> RemoteBytes(const std::string& rel) {
    if (!remote_.contains(rel)) return std::optional<std::string>();
    if (const auto it = remote_bytes_.find(rel); it != remote_bytes_.end()) return it->second;
    auto bytes = to_.Read(rel);
    // A file that was listed but is gone by the time it is read counts as absent, not as an error.
    if (!bytes && Is(bytes.error(), ErrorKind::kNotFound)) {
      remote_.erase(rel);
      return std::optional<std::string>();
    }
    if (!bytes) return Fail(std::move(bytes).error());
    remote_bytes_[rel] = *bytes;
    return std::optional<std::string>(std::move(*bytes));
  }

  // Whether the other store holds f with the folder's bytes: same size and
  // the same MD5 as its ETag, or, without a usable ETag, the same bytes
  // read back.
  Result<bool> Same(const StoreFile& f) {
    const auto it = remote_.find(f.rel);
    // The sizes come from the listings, so a difference is settled without reading either file.
    if (it == remote_.end() || it->second.size != f.size) return false;
    TRY_ASSIGN(const std::string bytes, from_.Read(f.rel));
    // A usable tag saves the download.
    if (PlainMd5(it->second.etag)) return LowerCase(it->second.etag) == Md5Hex(bytes);
    TRY_ASSIGN(const std::optional<std::string> there, RemoteBytes(f.rel));
    return there && *there == bytes;
  }

  // Every root the other store has is the folder's, byte for byte.
  Status CheckRoots() {
    for (const auto& [rel, f] : remote_) {
      if (ClassifyStoreFile(rel) != StoreFileKind::kRoot) continue;
      const auto mine = local_.find(rel);
      if (mine == local_.end()) {
        return Fail(
            Errorf("%s has %s, which %s has not: another publisher pushes there (push "
                   "from one machine only)",
                   to_.Name(), rel, from_.Name()));
      }
      TRY_ASSIGN(const bool same, Same(mine->second));
      if (!same) {
        return Fail(Errorf("%s holds a %s other than that of %s: it is not a copy of this store",
                           to_.Name(), rel, from_.Name()));
      }
    }
    return {};
  }

  // The other store has no channel the folder lacks.
  Status CheckChannels(const std::vector<StoreFile>& stamps) {
    for (const StoreFile& f : stamps) {
      if (f.rel.starts_with("channels/")) {
        // Cuts off "channels/" (9 characters) and "/timestamp.kvtm" (15):
        // channels/beta/timestamp.kvtm has 28, which leaves the 4 of "beta".
        out_.channels.push_back(f.rel.substr(9, f.rel.size() - 9 - 15));
      }
    }
    std::sort(out_.channels.begin(), out_.channels.end());
    for (const auto& [rel, f] : remote_) {
      // The top level's timestamp cannot trip this, as Run has already found it in local_.
      if (ClassifyStoreFile(rel) == StoreFileKind::kTimestamp && !local_.contains(rel)) {
        return Fail(
            Errorf("%s has %s, which %s has not: another publisher pushes there (push "
                   "from one machine only)",
                   to_.Name(), rel, from_.Name()));
      }
    }
    return {};
  }

  // The other store's copy of rel (a timestamp or rollout file) is older
  // than the folder's: otherwise uploading would take clients back.
  Status CheckNotNewer(StoreFileKind kind, const std::string& rel) {
    TRY_ASSIGN(const std::optional<std::string> there, RemoteBytes(rel));
    if (!there) return {};
    TRY_ASSIGN(const std::string mine, from_.Read(rel));
    const std::optional<uint32_t> theirs = FileVersion(kind, *there);
    const std::optional<uint32_t> ours = FileVersion(kind, mine);
    if (!ours) return Fail(Errorf("%s of %s cannot be read", rel, from_.Name()));
    if (!theirs) {
      return Fail(Errorf("%s holds a %s that is not a signed %s: it is not a copy of this store",
                         to_.Name(), rel,
                         kind == StoreFileKind::kTimestamp ? "timestamp" : "rollout file"));
    }
    // Same has already said that the bytes differ, so equal versions mean two files were made
    // under one number. With ours at v2, a v1 there passes, another v2 stops here and a v3 stops
    // below.
    if (*theirs == *ours) {
      return Fail(
          Errorf("%s serves another %s v%d than %s: another publisher pushes there (push "
                 "from one machine only)",
                 to_.Name(), rel, *ours, from_.Name()));
    }
    if (*theirs > *ours) {
      return Fail(
          Errorf("%s serves %s v%d, newer than v%d of %s: another publisher pushes there "
                 "(push from one machine only, with the newest store)",
                 to_.Name(), rel, *theirs, *ours, from_.Name()));
    }
    return {};
  }

  StoreWriter& from_;
  StoreWriter& to_;
  // Holds store files only, whereas remote_ keeps whatever the listing gave.
  std::map<std::string, StoreFile> local_;
  std::map<std::string, StoreFile> remote_;
  std::map<std::string, std::string> remote_bytes_;
  PushReport out_;
};

}  // namespace

bool PushReport::Changed() const {
  return objects.files + patches.files + metadata.files > 0 || !roots.empty() ||
         !timestamps.empty();
}

Result<PushReport> PushStore(StoreWriter& from, StoreWriter& to, const PushOptions& opt) {
  // Taken before Run lists the folder, so no other holder of the lock can change it between the
  // listing and the last read.
  TRY_ASSIGN(const std::unique_ptr<StoreLock> lock, from.Lock(opt.on_lock_wait));
  Pusher pusher(from, to);
  return pusher.Run(opt);
}

}  // namespace kvt::publish
