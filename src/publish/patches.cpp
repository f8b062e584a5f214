#include "publish/patches.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "base/format.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/temp_name.h"
#include "publish/file_digest.h"
#include "publish/present_patches.h"
#include "publish/publish_progress.h"
#include "release/content_address.h"
#include "release/decode.h"
#include "release/envelope.h"
#include "release/patch_index.h"
#include "release/role.h"
#include "store/counting_reader.h"

namespace kvt::publish {
namespace {

constexpr uint64_t kMinSavedBytes = 4096;

// A local temporary file beside its place in the store, removed when done
// with; a Put that took it into the store may have moved it already.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) (void)platform::RemoveFile(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes to a file (none: only measures) while hashing and counting what
// passes.
class HashingSink final : public ByteSink {
 public:
  explicit HashingSink(platform::File* f) : f_(f) {}
  Status Write(std::string_view data) override {
    if (f_ != nullptr) TRY(f_->Write(data));
    sha_.Update(data);
    count_ += data.size();
    return {};
  }
  uint64_t count() const { return count_; }
  Sha256Digest Final() { return sha_.Final(); }

 private:
  platform::File* f_;
  Sha256 sha_;
  uint64_t count_ = 0;
};

// The content of the store file f names, as a file to read: its object
// when stored as it is, else the object decoded into a temporary file in
// scratch_dir (kept by *temp until the caller is done). On a dry run, a
// file whose object the store lacks is read from its source.
Result<platform::File> OpenContent(StoreWriter& store, const EngineFile& f,
                                   const std::string& scratch_dir, const PatchDryRun* dry,
                                   std::optional<TempFile>& temp) {
  if (dry != nullptr) {
    const auto source = dry->sources.find(f.hash);
    TRY_ASSIGN(const std::optional<int64_t> there, store.Exists(ObjectPath(f.object_hash)));
    if (!there && source != dry->sources.end()) return platform::File::OpenRead(source->second);
  }
  TRY_ASSIGN(const std::string object,
             RequireLocalPath(store, ObjectPath(f.object_hash), "making a patch"));
  if (f.codec == kCodecStored) return platform::File::OpenRead(object);
  temp.emplace(platform::TempPathBeside(scratch_dir + "/x"));
  TRY_ASSIGN(platform::File in, platform::File::OpenRead(object));
  TRY_ASSIGN(platform::File out, platform::File::OpenWrite(temp->path()));
  FileReader reader(in);
  HashingSink sink(&out);
  if (const auto copied = Decode(f.codec, reader, sink, f.size + 1); !copied) return Fail(copied.error());
  if (sink.count() != f.size || sink.Final() != f.hash) {
    return Fail(Errorf("object %s of %s does not decode to the signed file", Hex(f.object_hash), f.path));
  }
  TRY(out.Seek(0));
  return out;
}

// Calls each with every engine targets file of channel the store holds in
// meta/, parsed, and the file. Snapshots share the folder and are passed
// over, and so are files that do not parse: they belong to no release.
Status ForEachRelease(StoreWriter& store, std::string_view channel,
                      const std::function<void(Engine, const std::string&)>& each) {
  TRY_ASSIGN(const std::vector<std::string> meta, store.List("meta"));
  for (const std::string& name : meta) {
    if (!name.ends_with(".kvtm")) continue;
    const auto data = store.Read("meta/" + name);
    if (!data) continue;
    const auto env = ParseSigned(*data, Role::kEngineTargets);
    if (!env) continue;
    auto engine = ParseEngine(env->body);
    if (!engine || engine->channel != channel) continue;
    each(std::move(*engine), *data);
  }
  return {};
}

}  // namespace

Result<StoredRelease> FindRelease(StoreWriter& store, std::string_view channel, uint32_t version) {
  std::vector<StoredRelease> found;
  TRY(ForEachRelease(store, channel, [&](Engine engine, const std::string& file) {
    if (engine.version == version) found.push_back(StoredRelease{std::move(engine), file});
  }));
  if (found.empty()) {
    return Fail(Errorf("the store has no engine targets v%d of channel %q", version, channel));
  }
  if (found.size() > 1) {
    // A publish that lost the race for the timestamp leaves its engine
    // targets behind under the version the winner took; nothing tells which
    // one clients saw.
    return Fail(Errorf("the store holds %d different engine targets v%d of channel %q; "
                       "remove the ones no timestamp led to",
                       found.size(), version, channel));
  }
  return std::move(found.front());
}

bool PatchWorthIt(uint64_t patch_size, uint64_t object_size) {
  return patch_size < object_size && object_size - patch_size >= kMinSavedBytes &&
         patch_size <= object_size - object_size / 10;
}

Result<std::vector<Engine>> EarlierReleases(StoreWriter& store, std::string_view channel,
                                            uint32_t version,
                                            const std::optional<std::vector<uint32_t>>& from) {
  if (from) {
    for (const uint32_t v : *from) {
      if (v >= version) {
        return Fail(Errorf("-patch-from %d: not an earlier release than engine targets v%d", v, version));
      }
    }
    if (from->empty()) return std::vector<Engine>{};
  }
  std::map<uint32_t, Engine> found;
  TRY(ForEachRelease(store, channel, [&](Engine engine, const std::string&) {
    if (engine.version >= version) return;
    if (from && std::find(from->begin(), from->end(), engine.version) == from->end()) return;
    found.insert_or_assign(engine.version, std::move(engine));
  }));
  std::vector<Engine> out;
  if (from) {
    for (const uint32_t v : *from) {
      const auto it = found.find(v);
      if (it == found.end()) return Fail(Errorf("-patch-from %d: the store has no engine targets v%d", v, v));
      out.push_back(it->second);
    }
    return out;
  }
  for (auto it = found.rbegin(); it != found.rend() && out.size() < kDefaultPatchFromCount; ++it) {
    out.push_back(it->second);
  }
  return out;
}

Result<PatchCounts> PutPatches(StoreWriter& store, const Engine& release,
                               const std::vector<Engine>& earlier, const MakePatchOptions& options,
                               PublishProgress* progress, const PatchDryRun* dry) {
  PatchCounts counts;
  for (const Engine& e : earlier) counts.from.push_back(e.version);

  // Each pair of contents once, however many paths or earlier releases
  // share it.
  struct Pair {
    const EngineFile* from;
    const EngineFile* to;
  };
  std::map<std::pair<Bytes32, Bytes32>, Pair> pairs;
  uint64_t bytes_total = 0;
  for (const Component& c : release.components) {
    for (const EngineFile& f : c.files) {
      // An object too small to save kMinSavedBytes never pays.
      if (f.object_size < kMinSavedBytes) continue;
      for (const Engine& e : earlier) {
        const Component* old_c = e.FindComponent(c.name);
        const EngineFile* old = old_c ? old_c->Find(f.path) : nullptr;
        if (old == nullptr || old->hash == f.hash) continue;
        if (pairs.emplace(std::make_pair(old->hash, f.hash), Pair{old, &f}).second) bytes_total += f.size;
      }
    }
  }

  PatchIndex index;
  index.engine_version = release.version;
  // New patches are taken into the store together once all are made: one
  // flush of the store for all of them rather than one each.
  std::deque<TempFile> made;
  std::vector<LocalPut> puts;
  PresentPatches present(store);
  // New patches and decoded objects are written in the patches folder
  // itself rather than beside their place: a patch file the store holds
  // may be read in place while its new copy goes elsewhere (a stage).
  std::string scratch;
  if (dry != nullptr) {
    scratch = dry->scratch;
  } else if (!pairs.empty()) {
    TRY_ASSIGN(scratch, RequireLocalPath(store, "patches", "making a patch"));
    TRY(platform::MakeDirs(scratch));
  }
  if (progress) progress->Begin("patch", static_cast<int64_t>(pairs.size()), static_cast<int64_t>(bytes_total));
  for (const auto& [key, pair] : pairs) {
    const std::string rel = PatchPath(key.first, key.second);
    const auto list = [&](const PatchFile& file) {
      index.patches[key] = file;
      counts.patch_bytes += file.size;
      counts.object_bytes += pair.to->object_size;
    };
    TRY_ASSIGN(const std::optional<int64_t> there, store.Exists(rel));
    if (there) {
      // Named by the pair, a patch already there makes the same file; its
      // bytes may differ (another level), so the index gets its own.
      TRY_ASSIGN(const std::string at, RequireLocalPath(store, rel, "making a patch"));
      TRY_ASSIGN(const auto digest, DigestFile(at));
      const PatchFile file{digest.second, digest.first};
      TRY_ASSIGN(const bool sound, present.Sound(key, file));
      if (sound) {
        if (PatchWorthIt(file.size, pair.to->object_size)) {
          list(file);
          ++counts.present;
        }
        if (progress) progress->Add(1, static_cast<int64_t>(pair.to->size));
        continue;
      }
      counts.replaced.push_back(rel);
    }
    std::optional<TempFile> base_temp, target_temp;
    TRY_ASSIGN(platform::File base, OpenContent(store, *pair.from, scratch, dry, base_temp));
    TRY_ASSIGN(platform::File target, OpenContent(store, *pair.to, scratch, dry, target_temp));
    std::optional<platform::File> out;
    if (dry == nullptr) {
      const TempFile& patch = made.emplace_back(platform::TempPathBeside(scratch + "/x"));
      TRY_ASSIGN(out, platform::File::OpenWrite(patch.path()));
    }
    HashingSink sink(out ? &*out : nullptr);
    int64_t shown = 0;
    const PatchProgress on_piece = [&](int64_t done, int64_t) {
      if (progress) progress->Add(0, done - shown);
      shown = done;
    };
    if (const Status made = MakePatch(base, target, sink, options, on_piece); !made) {
      return Fail(Wrap(Sprintf("patch of %s from %s", pair.to->path, Hex(key.first)), made.error()));
    }
    if (progress) progress->Add(1, static_cast<int64_t>(pair.to->size) - shown);
    const PatchFile file{sink.count(), sink.Final()};
    if (!PatchWorthIt(file.size, pair.to->object_size)) {
      ++counts.not_worth;
      if (out) {
        // Closed first: Windows removes no file that is still open.
        (void)out->Close();  // its bytes are not wanted
        made.pop_back();
      }
      continue;
    }
    if (out) {
      TRY(out->Sync());
      TRY(out->Close());
      puts.push_back({rel, made.back().path()});
    }
    list(file);
    ++counts.made;
  }
  if (progress) progress->End();
  if (dry == nullptr) TRY(store.Put(puts));
  counts.index_text = index.Text();
  return counts;
}

}  // namespace kvt::publish
