#include "publish/check.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "base/byte_stream.h"
#include "base/format.h"
#include "base/worker_pool.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "publish/file_digest.h"
#include "release/content_address.h"
#include "release/decode.h"
#include "release/engine.h"
#include "release/channel.h"
#include "release/envelope.h"
#include "release/patch_index.h"
#include "release/rollout.h"
#include "release/signatures.h"
#include "release/updater.h"
#include "store/counting_reader.h"

namespace kvt::publish {
namespace {

// One file that an object serves, with the component it belongs to.
struct Use {
  const Component* component;
  const EngineFile* file;
};

// A distinct object of the engine targets and every file it serves (files
// with equal content share one object).
struct Object {
  Bytes32 hash{};
  uint64_t size = 0;
  std::vector<Use> uses;
};

// Hashes and counts what is written to it; keeps nothing.
class HashSink final : public ByteSink {
 public:
  Status Write(std::string_view data) override {
    sha_.Update(data);
    count_ += data.size();
    return {};
  }
  uint64_t count() const { return count_; }
  Bytes32 Final() { return sha_.Final(); }

 private:
  Sha256 sha_;
  uint64_t count_ = 0;
};

// The objects of e in the order their first file appears.
std::vector<Object> ObjectsOf(const Engine& e) {
  std::vector<Object> out;
  std::map<Bytes32, size_t> index;
  for (const Component& c : e.components) {
    for (const EngineFile& f : c.files) {
      const auto [it, fresh] = index.try_emplace(f.object_hash, out.size());
      if (fresh) out.push_back(Object{f.object_hash, f.object_size, {}});
      out[it->second].uses.push_back(Use{&c, &f});
    }
  }
  return out;
}

// The indexes below count to read: all (sample -1), none (0), or those
// already picked and `sample` others at random.
std::vector<size_t> PickAtRandom(size_t count, int64_t sample, std::set<size_t> picked) {
  std::vector<size_t> all(count);
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  if (sample < 0) return all;
  if (sample == 0) return {};
  std::vector<size_t> rest;
  for (const size_t i : all) {
    if (!picked.contains(i)) rest.push_back(i);
  }
  uint64_t seed = 0;
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
  std::mt19937_64 rng(seed);
  std::shuffle(rest.begin(), rest.end(), rng);
  rest.resize(std::min(rest.size(), static_cast<size_t>(sample)));
  picked.insert(rest.begin(), rest.end());
  return std::vector<size_t>(picked.begin(), picked.end());
}

// The indexes of the objects to read: all, none, or each entry file's
// object and `sample` others at random.
std::vector<size_t> Pick(const std::vector<Object>& objects, int64_t sample) {
  std::set<size_t> entries;
  for (size_t i = 0; i < objects.size(); ++i) {
    for (const Use& u : objects[i].uses) {
      if (!u.component->entry.empty() && u.component->entry == u.file->path) entries.insert(i);
    }
  }
  return PickAtRandom(objects.size(), sample, std::move(entries));
}

// What is wrong with the file f decoded from the object file at path, or
// nothing. Read with the installer's limit: one byte past the signed size is
// enough to tell an overlong stream.
Result<std::optional<std::string>> CheckDecoded(const std::string& path, const EngineFile& f) {
  TRY_ASSIGN(platform::File file, platform::File::OpenRead(path));
  FileReader in(file);
  HashSink sink;
  const auto copied = Decode(f.codec, in, sink, f.size + 1);
  if (!copied) return std::optional<std::string>("decoding: " + copied.error().text());
  if (sink.count() != f.size) {
    return std::optional<std::string>(
        Sprintf("decoded size %d differs from the signed size %d", sink.count(), f.size));
  }
  if (sink.Final() != f.hash) {
    return std::optional<std::string>("decoded SHA-256 differs from the signed hash");
  }
  return std::optional<std::string>();
}

// A store file as a local file to read: where it lies in a folder store,
// else downloaded into the check's scratch folder and deleted when done
// with, so memory stays flat whatever the file's size.
class LocalCopy {
 public:
  LocalCopy() = default;
  LocalCopy(const LocalCopy&) = delete;
  LocalCopy& operator=(const LocalCopy&) = delete;
  ~LocalCopy() {
    if (downloaded_) (void)platform::RemoveFile(path_);
  }

  // Makes the store file rel (size bytes as signed or listed) readable at
  // path(); the problem when it cannot be had.
  std::optional<std::string> Get(const Context& ctx, Source& store, const std::string& rel,
                                 uint64_t size, const std::string& scratch) {
    if (const auto local = store.LocalPath(rel)) {
      path_ = *local;
      return std::nullopt;
    }
    path_ = platform::JoinPath({scratch, Hex(Sha256Sum(rel))});
    (void)platform::RemoveFile(path_);
    downloaded_ = true;
    if (const Status got = store.Download(ctx, rel, static_cast<int64_t>(size), path_, nullptr);
        !got) {
      return got.error().text();
    }
    return std::nullopt;
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool downloaded_ = false;
};

// The SHA-256 and length of the local file at path, or the problem ("missing
// from the store").
Result<std::pair<Bytes32, uint64_t>> Digest(const std::string& path) {
  auto hashed = DigestFile(path);
  if (!hashed && Is(hashed.error(), ErrorKind::kNotFound)) {
    return Fail(Error("missing from the store"));
  }
  return hashed;
}

// Checks one object: its bytes against the signed ObjectSize and ObjectHash,
// then each file it serves as the installer decodes it.
std::optional<ObjectFailure> CheckObject(const Context& ctx, Source& store, const Object& o,
                                         const std::string& scratch) {
  const std::string rel = ObjectPath(o.hash);
  ObjectFailure fail{o.uses.front().component->name, o.uses.front().file->path, rel, ""};
  const auto failed = [&](std::string problem) {
    fail.problem = std::move(problem);
    return std::optional<ObjectFailure>(fail);
  };

  LocalCopy copy;
  if (auto problem = copy.Get(ctx, store, rel, o.size, scratch)) return failed(std::move(*problem));
  const std::string& path = copy.path();
  const auto hashed = Digest(path);
  if (!hashed) return failed(hashed.error().text());
  if (hashed->second != o.size) {
    return failed(
        Sprintf("object size %d differs from the signed ObjectSize %d", hashed->second, o.size));
  }
  if (hashed->first != o.hash) return failed("object SHA-256 differs from the signed ObjectHash");

  for (const Use& u : o.uses) {
    const EngineFile& f = *u.file;
    // A stored object that is its file byte for byte was checked above.
    if (f.codec == kCodecStored && f.hash == o.hash && f.size == o.size) continue;
    const auto problem = CheckDecoded(path, f);
    if (!problem || *problem) {
      fail.component = u.component->name;
      fail.path = f.path;
      return failed(problem ? **problem : problem.error().text());
    }
  }
  return std::nullopt;
}

// Checks one patch the index lists: its bytes against the size and SHA-256
// the index gives for it.
std::optional<PatchFailure> CheckPatch(const Context& ctx, Source& store, const std::string& rel,
                                       const PatchFile& listed, const std::string& scratch) {
  const auto failed = [&](std::string problem) {
    return std::optional<PatchFailure>(PatchFailure{rel, std::move(problem)});
  };
  LocalCopy copy;
  if (auto problem = copy.Get(ctx, store, rel, listed.size, scratch)) return failed(std::move(*problem));
  const auto hashed = Digest(copy.path());
  if (!hashed) return failed(hashed.error().text());
  if (hashed->second != listed.size) {
    return failed(Sprintf("patch size %d differs from the index's %d", hashed->second, listed.size));
  }
  if (hashed->first != listed.sha256) return failed("patch SHA-256 differs from the index's");
  return std::nullopt;
}

// Reads the index of patches towards version and checks the patches it
// lists (as sample picks them) into report.
Status CheckPatches(const Context& ctx, Source& store, const CheckOptions& options,
                    uint32_t version,
                    const std::string& scratch, CheckReport& report) {
  const std::string index_path = PatchIndexPath(version);
  const auto index_failed = [&](std::string problem) {
    ++report.patches_failed;
    report.patch_failures.push_back(PatchFailure{index_path, std::move(problem)});
    return Status();
  };
  const auto fetched = store.Fetch(ctx, index_path, kMaxPatchIndexBytes);
  if (!fetched) {
    if (Is(fetched.error(), ErrorKind::kCancelled)) return Fail(fetched.error());
    return index_failed(fetched.error().text());
  }
  if (!fetched->found) return {};
  report.patch_index = true;
  const auto index = ParsePatchIndex(fetched->data);
  if (!index) return index_failed(index.error().text());
  if (index->engine_version != version) {
    return index_failed(Sprintf("lists patches towards engine targets v%d", index->engine_version));
  }

  std::vector<std::pair<std::string, PatchFile>> listed;
  for (const auto& [key, file] : index->patches) listed.emplace_back(PatchPath(key.first, key.second), file);
  report.patches = listed.size();
  const std::vector<size_t> picked = PickAtRandom(listed.size(), options.sample, {});
  report.patches_checked = picked.size();
  std::vector<std::optional<PatchFailure>> results(picked.size());
  TRY(ForEachIndex(ctx, picked.size(), std::max(options.threads, 1), [&](size_t i) -> Status {
    const auto& [rel, file] = listed[picked[i]];
    results[i] = CheckPatch(ctx, store, rel, file, scratch);
    return {};
  }));
  for (auto& r : results) {
    if (!r) continue;
    ++report.patches_failed;
    if (report.patch_failures.size() < kMaxReportedFailures) report.patch_failures.push_back(std::move(*r));
  }
  return {};
}

// The store as one channel sees it: the files that are the channel's own
// (release/channel.h) under its prefix, the rest where they are.
class ChannelSource final : public Source {
 public:
  ChannelSource(Source& base, std::string prefix) : base_(base), prefix_(std::move(prefix)) {}

  Result<Fetched> Fetch(const Context& ctx, std::string_view rel, int64_t max_bytes) override {
    return base_.Fetch(ctx, ChannelPath(prefix_, rel), max_bytes);
  }
  Result<Fetched> FetchOptional(const Context& ctx, std::string_view rel,
                                int64_t max_bytes) override {
    return base_.FetchOptional(ctx, ChannelPath(prefix_, rel), max_bytes);
  }
  Status Download(const Context& ctx, std::string_view rel, int64_t size, std::string_view dest,
                  const Progress& progress, DownloadTap* tap = nullptr) override {
    return base_.Download(ctx, ChannelPath(prefix_, rel), size, dest, progress, tap);
  }
  std::optional<std::string> LocalPath(std::string_view rel) const override {
    return base_.LocalPath(ChannelPath(prefix_, rel));
  }
  int64_t DownloadsAtOnce() const override { return base_.DownloadsAtOnce(); }

 private:
  Source& base_;
  std::string prefix_;
};

// What is wrong with the rollout file of the release trusted (which lists
// kRolloutMarker) and the fallback it names, into report.
Status CheckRollout(const Context& ctx, Source& store, const Trusted& trusted, int64_t warn_until,
                    CheckReport& report) {
  const Engine& e = trusted.engine;
  const std::string rel = RolloutPath(e.version);
  const auto failed = [&](std::string problem) {
    report.rollout_failures.push_back(rel + ": " + problem);
    return Status();
  };
  const auto fetched = store.Fetch(ctx, rel, kMaxRolloutFileSize);
  if (!fetched) {
    if (Is(fetched.error(), ErrorKind::kCancelled)) return Fail(fetched.error());
    return failed(fetched.error().text());
  }
  if (!fetched->found) {
    return failed(Sprintf("missing, but engine targets v%d are in a staged rollout", e.version));
  }
  const auto env = ParseSigned(fetched->data, Role::kRollout);
  if (!env) return failed(env.error().text());
  if (const Status ok = RequireThreshold(*env, trusted.root, Role::kEngineTargets); !ok) {
    return failed(ok.error().text());
  }
  const auto rollout = ParseRollout(env->body);
  if (!rollout) return failed(rollout.error().text());
  report.rollout_share = rollout->share;
  report.roles.push_back(RoleExpiry{"rollout", rollout->version, rollout->expires,
                                    rollout->expires <= warn_until});
  if (rollout->release != trusted.snapshot.targets) {
    return failed(Sprintf("names engine targets v%d %s, not the current release",
                          rollout->release.version, Hex(rollout->release.hash)));
  }
  if (!rollout->has_fallback()) return {};
  const FileRef& fb = rollout->fallback;
  const std::string meta = MetaPath(fb.hash);
  const auto fallback = store.Fetch(ctx, meta, fb.length);
  if (!fallback) {
    if (Is(fallback.error(), ErrorKind::kCancelled)) return Fail(fallback.error());
    return failed(Sprintf("fallback %s: %s", meta, fallback.error().text()));
  }
  if (!fallback->found) return failed(Sprintf("fallback %s is missing from the store", meta));
  if (fallback->data.size() != fb.length || Sha256Sum(fallback->data) != fb.hash) {
    return failed(Sprintf("fallback %s does not match the size and SHA-256 named", meta));
  }
  const auto fb_env = ParseSigned(fallback->data, Role::kEngineTargets);
  if (!fb_env) return failed(Sprintf("fallback %s: %s", meta, fb_env.error().text()));
  if (const Status ok = RequireThreshold(*fb_env, trusted.root, Role::kEngineTargets); !ok) {
    return failed(Sprintf("fallback %s: %s", meta, ok.error().text()));
  }
  const auto fb_engine = ParseEngine(fb_env->body);
  if (!fb_engine) return failed(Sprintf("fallback %s: %s", meta, fb_engine.error().text()));
  if (fb_engine->version != fb.version || fb_engine->channel != e.channel) {
    return failed(Sprintf("fallback %s is engine targets v%d of channel %q, not v%d of %q", meta,
                          fb_engine->version, fb_engine->channel, fb.version, e.channel));
  }
  return {};
}

// A fresh folder under parent (or the system's temporary folder) for the
// check's own files.
Result<std::string> MakeWorkDir(const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return Fail(Errorf("temporary folder: %s", ec.message()));
    base = platform::FromFsPath(tmp);
  }
  Bytes32 r{};
  RandomBytes(std::span(r).first(6));
  const std::string dir = platform::JoinPath({base, "kvtstore-check-" + Hex(r).substr(0, 12)});
  TRY(platform::MakeDirs(platform::JoinPath({dir, "state"})));
  TRY(platform::MakeDirs(platform::JoinPath({dir, "objects"})));
  return dir;
}

}  // namespace

bool CheckReport::Ok() const {
  return refresh_error.empty() && failed == 0 && patches_failed == 0 && rollout_failures.empty() &&
         std::none_of(roles.begin(), roles.end(), [](const RoleExpiry& r) { return r.expiring; });
}

Result<CheckReport> CheckStore(const Context& ctx, const CheckOptions& options) {
  TRY_ASSIGN(const std::string work, MakeWorkDir(options.temp_dir));
  // A fresh state folder each time: no saved copies, hence no rollback
  // history, just what a brand-new install would accept today.
  struct RemoveWork {
    const std::string& dir;
    ~RemoveWork() { (void)platform::RemoveAll(dir); }
  } remove_work{work};

  // A channel of its own folder when the store has one, else the top level,
  // whose label must then be the channel's (checked after the refresh).
  std::string prefix;
  if (!options.channel.empty()) {
    const std::string own = ChannelPrefix(options.channel);
    TRY_ASSIGN(const Fetched ts, options.store->Fetch(ctx, ChannelPath(own, "timestamp.kvtm"),
                                                      kMaxTimestampFileSize));
    if (ts.found) prefix = own;
  }
  ChannelSource store(*options.store, prefix);

  Updater u;
  u.store = &store;
  u.dir = platform::JoinPath({work, "state"});
  u.anchor = options.anchor;
  u.now = options.now;
  CheckReport report;
  report.now = u.NowSeconds();
  auto trusted = u.Refresh(ctx);
  if (!trusted) {
    if (Is(trusted.error(), ErrorKind::kCancelled)) return Fail(trusted.error());
    report.refresh_error = trusted.error().text();
    return report;
  }
  const Engine& e = trusted->engine;
  if (!options.channel.empty() && e.channel != options.channel) {
    report.refresh_error = Sprintf("the store has no channel %q (its top level serves %q)",
                                   options.channel, e.channel);
    return report;
  }
  const int64_t warn_until = report.now + options.warn.count();
  const auto role = [&](std::string name, const Header& h) {
    report.roles.push_back(
        RoleExpiry{std::move(name), h.version, h.expires, h.expires <= warn_until});
  };
  role("root", trusted->root);
  role("timestamp", trusted->timestamp);
  role("snapshot", trusted->snapshot);
  role("engine targets", e);
  report.build_id = e.build_id;
  report.components = e.components.size();
  for (const Component& c : e.components) report.files += c.files.size();

  const std::vector<Object> objects = ObjectsOf(e);
  report.objects = objects.size();
  const std::vector<size_t> picked = Pick(objects, options.sample);
  report.checked = picked.size();

  // Workers take the next object in turn; each result lands in its own slot,
  // so the failures come out in the engine targets' order.
  std::vector<std::optional<ObjectFailure>> results(picked.size());
  const std::string scratch = platform::JoinPath({work, "objects"});
  TRY(ForEachIndex(ctx, picked.size(), std::max(options.threads, 1), [&](size_t i) -> Status {
    results[i] = CheckObject(ctx, store, objects[picked[i]], scratch);
    return {};
  }));

  for (auto& r : results) {
    if (!r) continue;
    ++report.failed;
    if (report.failures.size() < kMaxReportedFailures) report.failures.push_back(std::move(*r));
  }
  TRY(CheckPatches(ctx, store, options, e.version, scratch, report));
  if (e.FindComponent(kRolloutMarker)) TRY(CheckRollout(ctx, store, *trusted, warn_until, report));
  return report;
}

}  // namespace kvt::publish
