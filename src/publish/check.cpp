#include "publish/check.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <thread>

#include "base/byte_stream.h"
#include "base/format.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "publish/file_digest.h"
#include "release/content_address.h"
#include "release/decode.h"
#include "release/engine.h"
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

// The indexes of the objects to read: all, none, or each entry file's
// object and `sample` others at random.
std::vector<size_t> Pick(const std::vector<Object>& objects, int64_t sample) {
  std::vector<size_t> all(objects.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  if (sample < 0) return all;
  if (sample == 0) return {};
  std::set<size_t> picked;
  for (size_t i = 0; i < objects.size(); ++i) {
    for (const Use& u : objects[i].uses) {
      if (!u.component->entry.empty() && u.component->entry == u.file->path) picked.insert(i);
    }
  }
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

// Checks one object: its bytes against the signed ObjectSize and ObjectHash,
// then each file it serves as the installer decodes it. A folder store's
// object is read where it lies; any other is downloaded into scratch first
// and deleted afterwards, so memory stays flat whatever the object's size.
std::optional<ObjectFailure> CheckObject(const Context& ctx, Source& store, const Object& o,
                                         const std::string& scratch) {
  const std::string rel = ObjectPath(o.hash);
  ObjectFailure fail{o.uses.front().component->name, o.uses.front().file->path, rel, ""};
  const auto failed = [&](std::string problem) {
    fail.problem = std::move(problem);
    return std::optional<ObjectFailure>(fail);
  };

  std::string path;
  bool downloaded = false;
  if (const auto local = store.LocalPath(rel)) {
    path = *local;
  } else {
    path = platform::JoinPath({scratch, Hex(o.hash)});
    (void)platform::RemoveFile(path);
    downloaded = true;
    if (const Status got = store.Download(ctx, rel, static_cast<int64_t>(o.size), path, nullptr);
        !got) {
      (void)platform::RemoveFile(path);
      return failed(got.error().text());
    }
  }
  struct Cleanup {
    const std::string& path;
    bool on;
    ~Cleanup() {
      if (on) (void)platform::RemoveFile(path);
    }
  } cleanup{path, downloaded};

  const auto hashed = DigestFile(path);
  if (!hashed) {
    if (Is(hashed.error(), ErrorKind::kNotFound)) return failed("missing from the store");
    return failed(hashed.error().text());
  }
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
  return refresh_error.empty() && failed == 0 &&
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

  Updater u;
  u.store = options.store;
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
  std::atomic<size_t> next{0};
  const std::string scratch = platform::JoinPath({work, "objects"});
  const auto worker = [&] {
    for (size_t i = next++; i < picked.size() && !ctx.Cancelled(); i = next++) {
      results[i] = CheckObject(ctx, *options.store, objects[picked[i]], scratch);
    }
  };
  const size_t n = std::min(picked.size(), static_cast<size_t>(std::max(options.threads, 1)));
  std::vector<std::thread> threads;
  for (size_t i = 1; i < n; ++i) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
  TRY(ctx.Err());

  for (auto& r : results) {
    if (!r) continue;
    ++report.failed;
    if (report.failures.size() < kMaxReportedFailures) report.failures.push_back(std::move(*r));
  }
  return report;
}

}  // namespace kvt::publish
