#include "publish/objects.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "base/lower_case.h"
#include "base/worker_pool.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "platform/file_kind.h"
#include "platform/file_mode.h"
#include "platform/flush_fs.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "publish/publish_progress.h"
#include "release/content_address.h"
#include "release/installable_paths.h"
#include "release/safe_path.h"

namespace kvt::publish {
namespace {

constexpr size_t kBufferSize = 64 * 1024;

// DEFLATE levels, measured on this project's data (bench/PUBLISH.md): level
// 6 runs about three times as fast as 9 on text-like data for 0.03% more
// bytes; level 1 is the quick trial that judges whether compressing pays.
constexpr int kLevel = 6;
constexpr int kTrialLevel = 1;

// A file up to this size is read into memory and compressed in one call:
// the compressor's answer is the judgement, and a file it does not shrink
// is written from memory, so every file is read once here. A larger file is
// judged from kSamples spread samples of kSampleSize bytes first.
constexpr size_t kHeadSize = 1 << 20;
constexpr size_t kSampleSize = 256 * 1024;
constexpr int kSamples = 4;
// Samples that DEFLATE shrinks by less than 1/32 (about 3%) mark a file as
// incompressible: compressing all of it would cost a minute per few GiB for
// next to no saving.
constexpr int kMarginShift = 5;

std::string ToSlash(std::string path) {
  if (platform::Separator() != '/')
    std::replace(path.begin(), path.end(), platform::Separator(), '/');
  return path;
}

// Counts one file's bytes on the progress line as they are read, and the
// file itself when it is done (with any bytes it never had to read).
class FileProgress {
 public:
  FileProgress(PublishProgress* p, uint64_t size) : p_(p), size_(static_cast<int64_t>(size)) {}
  void Read(size_t n) {
    if (p_ == nullptr) return;
    const int64_t add = std::min(static_cast<int64_t>(n), size_ - counted_);
    counted_ += add;
    p_->Add(0, add);
  }
  void Done() {
    if (p_ != nullptr) p_->Add(1, size_ - counted_);
    counted_ = size_;
  }

 private:
  PublishProgress* p_;
  int64_t size_;
  int64_t counted_ = 0;
};

// Reads until buf is full or the file ends; returns the bytes read.
Result<size_t> ReadFull(platform::File& f, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    TRY_ASSIGN(const size_t n, f.Read(buf.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

struct HashScratch {
  std::array<char, kBufferSize> buf;
};

Status HashSourceFile(SourceFile& f, HashScratch& scratch, PublishProgress* progress) {
  TRY_ASSIGN(platform::File in, platform::File::OpenReadRegular(f.disk));
  FileProgress shown(progress, f.size);  // f.size: what listing found
  Sha256 h;
  uint64_t size = 0;
  for (;;) {
    TRY_ASSIGN(const size_t n, in.Read(scratch.buf));
    if (n == 0) break;
    h.Update(scratch.buf.data(), n);
    size += n;
    shown.Read(n);
  }
  f.size = size;
  f.hash = h.Final();
  shown.Done();
  return {};
}

// A z_stream for raw DEFLATE (windowBits -15: no zlib or gzip wrapper, which
// the bootstrapper's decoder does not expect), set up once per worker and
// reset for each use: setting one up allocates about 256 KiB.
class Deflater {
 public:
  explicit Deflater(int level)
      : ok_(deflateInit2(&zs_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) {}
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The stream, reset for a new input.
  Result<z_stream*> Start() {
    if (!ok_ || deflateReset(&zs_) != Z_OK)
      return Fail(Error("deflate: cannot set up the compressor"));
    return &zs_;
  }

 private:
  z_stream zs_{};
  bool ok_;
};

// Compresses data in one call into out. False when the output would not be
// smaller than data: such a file is stored as it is.
Result<bool> DeflateSmaller(Deflater& d, std::string_view data, std::string& out) {
  if (data.size() <= 1) return false;  // even an empty DEFLATE stream takes 2 bytes
  TRY_ASSIGN(z_stream* const zs, d.Start());
  out.resize(data.size() - 1);
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs->avail_in = static_cast<uInt>(data.size());
  zs->next_out = reinterpret_cast<Bytef*>(out.data());
  zs->avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(zs, Z_FINISH);
  if (rc == Z_STREAM_ERROR) return Fail(Error("deflate: compressor failed"));
  if (rc != Z_STREAM_END) return false;  // ran out of room: not smaller
  out.resize(zs->total_out);
  return true;
}

struct StoreScratch {
  Deflater trial{kTrialLevel};
  Deflater deflater{kLevel};
  std::string head;    // the file's first bytes, or all of a small file
  std::string sample;  // a sample read from further in
  std::string out;     // compressed bytes of a trial or a small file
  std::array<char, kBufferSize> ibuf, obuf;
};

// A local temporary file beside the store's objects folder, removed when
// done with (a Put that took it into the store may have moved it already).
// Names come from one random prefix per batch and the file's number in it,
// so workers never pick the same name.
class TempObject {
 public:
  TempObject() = default;
  explicit TempObject(std::string path) : path_(std::move(path)) {}
  ~TempObject() {
    if (!path_.empty()) (void)platform::RemoveFile(path_);
  }
  TempObject(TempObject&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempObject& operator=(TempObject&& o) noexcept {
    if (this != &o) {
      if (!path_.empty()) (void)platform::RemoveFile(path_);
      path_ = std::exchange(o.path_, {});
    }
    return *this;
  }

  const std::string& path() const { return path_; }
  bool empty() const { return path_.empty(); }

 private:
  std::string path_;
};

// A new object of one file, waiting in its temporary file for the rename.
struct NewObject {
  uint8_t codec = kCodecStored;
  uint64_t size = 0;
  Bytes32 hash{};
  TempObject temp;       // empty when the store already held the object, or on a count
  bool missing = false;  // the store lacked the object: it is in temp, or on a count would be
};

// Writes one file's object to its temporary file. The file is read once
// (a large one the samples misjudged, twice), and its bytes are checked
// against the scan (size and hash) before the object may be used. Without
// a temporary path it only counts (a dry run): the object is made and
// measured the same way, and written nowhere.
class ObjectWriter {
 public:
  ObjectWriter(StoreWriter& store, const SourceFile& f, std::string temp_path,
               bool flush_each, StoreScratch& s, PublishProgress* progress)
      : store_(store),
        f_(f),
        temp_path_(std::move(temp_path)),
        flush_each_(flush_each),
        s_(s),
        shown_(progress, f.size) {}

  Result<NewObject> Write() {
    TRY_ASSIGN(in_, platform::File::OpenReadRegular(f_.disk));
    TRY_ASSIGN(NewObject o, f_.size < kHeadSize ? Small() : Large());
    shown_.Done();
    return o;
  }

 private:
  Error Changed() const { return Errorf("%s changed while it was being published", f_.disk); }

  // A file that fits in memory: read whole (one byte more than scanned, to
  // see one that grew), compressed in one call when that is smaller.
  Result<NewObject> Small() {
    s_.head.resize(f_.size + 1);
    TRY_ASSIGN(const size_t n, ReadFull(*in_, s_.head));
    shown_.Read(n);
    s_.head.resize(n);
    if (n != f_.size || Sha256Sum(s_.head) != f_.hash) return Fail(Changed());
    TRY_ASSIGN(const bool smaller, DeflateSmaller(s_.deflater, s_.head, s_.out));
    if (smaller) {
      NewObject o{kCodecDeflate, s_.out.size(), Sha256Sum(s_.out), {}};
      if (!Exists(o.hash)) TRY(WriteWhole(o, s_.out));
      return o;
    }
    NewObject o{kCodecStored, f_.size, f_.hash, {}};
    if (!Exists(o.hash)) TRY(WriteWhole(o, s_.head));
    return o;
  }

  // A larger file: its first kHeadSize bytes are read, then samples decide
  // whether the whole is compressed or copied.
  Result<NewObject> Large() {
    s_.head.resize(kHeadSize);
    TRY_ASSIGN(const size_t n, ReadFull(*in_, s_.head));
    if (n != kHeadSize) return Fail(Changed());
    shown_.Read(n);
    src_hash_.Update(s_.head);
    read_ = n;
    TRY_ASSIGN(const bool pays, CompressionPays());
    if (pays) {
      TRY_ASSIGN(std::optional<NewObject> o, CompressRest());
      if (o) return std::move(*o);
      // The samples misjudged the file: the compressor's output reached the
      // file's size. Stored after all, which reads the file a second time
      // here; only such files pay for it.
      TRY(in_->Seek(0));
      (void)src_hash_.Final();  // starts over
      read_ = 0;
      s_.head.clear();
      counting_ = false;
    }
    NewObject o{kCodecStored, f_.size, f_.hash, {}};
    // The store has the object already, or nothing is written: the rest of
    // the file need not be read.
    if (Exists(o.hash)) return o;
    if (counting()) {
      o.missing = true;
      return o;
    }
    TRY(OpenTemp());
    TRY(out_->Write(s_.head));
    for (;;) {
      TRY_ASSIGN(const size_t k, ReadMore());
      if (k == 0) break;
      TRY(out_->Write({s_.ibuf.data(), k}));
    }
    TRY(CheckSource());
    TRY(CloseTemp(o));
    return o;
  }

  // Whether DEFLATE at the trial level shrinks kSamples samples spread over
  // the file (its start among them) by at least the margin.
  Result<bool> CompressionPays() {
    uint64_t in_bytes = 0, out_bytes = 0;
    for (int k = 0; k < kSamples; ++k) {
      const uint64_t at = std::min<uint64_t>(f_.size / kSamples * k, f_.size - kSampleSize);
      std::string_view sample;
      if (at + kSampleSize <= s_.head.size()) {
        sample = std::string_view(s_.head).substr(at, kSampleSize);
      } else {
        s_.sample.resize(kSampleSize);
        TRY(in_->Seek(static_cast<int64_t>(at)));
        TRY_ASSIGN(const size_t n, ReadFull(*in_, s_.sample));
        if (n != kSampleSize) return Fail(Changed());
        sample = s_.sample;
      }
      TRY_ASSIGN(const bool smaller, DeflateSmaller(s_.trial, sample, s_.out));
      in_bytes += sample.size();
      out_bytes += smaller ? s_.out.size() : sample.size();
    }
    TRY(in_->Seek(static_cast<int64_t>(read_)));
    return out_bytes < in_bytes - (in_bytes >> kMarginShift);
  }

  // Streams the head and the rest of the file through the compressor into
  // the temporary file. Empty when the output reached the file's size.
  Result<std::optional<NewObject>> CompressRest() {
    TRY_ASSIGN(z_stream* const zs, s_.deflater.Start());
    NewObject o;
    o.codec = kCodecDeflate;
    TRY(OpenTemp());
    Sha256 obj_hash;
    zs->next_in = reinterpret_cast<Bytef*>(s_.head.data());
    zs->avail_in = static_cast<uInt>(s_.head.size());
    bool eof = false;
    for (;;) {
      if (zs->avail_in == 0 && !eof) {
        TRY_ASSIGN(const size_t k, ReadMore());
        eof = k == 0;
        zs->next_in = reinterpret_cast<Bytef*>(s_.ibuf.data());
        zs->avail_in = static_cast<uInt>(k);
      }
      zs->next_out = reinterpret_cast<Bytef*>(s_.obuf.data());
      zs->avail_out = static_cast<uInt>(s_.obuf.size());
      const int rc = deflate(zs, eof ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return Fail(Errorf("deflate %s: compressor failed", f_.disk));
      const size_t produced = s_.obuf.size() - zs->avail_out;
      if (produced > 0) {
        o.size += produced;
        if (o.size >= f_.size) {
          // Not smaller: the file is stored instead, into the same
          // temporary file, emptied.
          if (out_) {
            TRY(out_->Truncate(0));
            TRY(out_->Seek(0));
          }
          return std::optional<NewObject>();
        }
        obj_hash.Update(s_.obuf.data(), produced);
        if (out_) TRY(out_->Write({s_.obuf.data(), produced}));
      }
      if (rc == Z_STREAM_END) break;
    }
    TRY(CheckSource());
    o.hash = obj_hash.Final();
    TRY(CloseTemp(o));
    return std::optional<NewObject>(std::move(o));
  }

  // The next piece of the file after what was read, hashed (and counted).
  Result<size_t> ReadMore() {
    TRY_ASSIGN(const size_t k, in_->Read(s_.ibuf));
    src_hash_.Update(s_.ibuf.data(), k);
    read_ += k;
    if (counting_) shown_.Read(k);
    return k;
  }

  Status CheckSource() {
    if (read_ != f_.size || src_hash_.Final() != f_.hash) return Fail(Changed());
    return {};
  }

  // A store that cannot answer gets the object written; PutObjects asks
  // again before taking it in.
  bool Exists(const Bytes32& object_hash) const {
    const auto there = store_.Exists(ObjectPath(object_hash));
    return there && there->has_value();
  }

  bool counting() const { return temp_path_.empty(); }

  // Opens the temporary file, once per file: a misjudged file goes on in
  // the same one, emptied. Nothing is opened on a count.
  Status OpenTemp() {
    if (out_ || counting()) return {};
    temp_ = TempObject(temp_path_);
    TRY_ASSIGN(out_, platform::File::OpenWrite(temp_path_));
    return {};
  }

  // Hands the finished temporary file to o. Where the file system cannot
  // be flushed as a whole, each object is flushed here, before its rename;
  // otherwise PutObjects flushes them all at once.
  Status CloseTemp(NewObject& o) {
    o.missing = true;
    if (!out_) return {};
    if (flush_each_) TRY(out_->Sync());
    TRY(out_->Close());
    o.temp = std::move(temp_);
    return {};
  }

  Status WriteWhole(NewObject& o, std::string_view bytes) {
    TRY(OpenTemp());
    if (out_) TRY(out_->Write(bytes));
    return CloseTemp(o);
  }

  StoreWriter& store_;
  const SourceFile& f_;
  std::string temp_path_;
  bool flush_each_;
  StoreScratch& s_;
  FileProgress shown_;
  bool counting_ = true;  // false on the second read of a misjudged file

  std::optional<platform::File> in_;
  // Declared before out_, so an unfinished temporary file is closed before
  // it is removed (Windows cannot remove an open file).
  TempObject temp_;
  std::optional<platform::File> out_;
  Sha256 src_hash_;
  uint64_t read_ = 0;
};

// Files of equal size and SHA-256 have one object; the key finds it.
struct ContentKey {
  uint64_t size;
  Bytes32 hash;
  bool operator==(const ContentKey&) const = default;
};
struct ContentKeyHash {
  size_t operator()(const ContentKey& k) const {
    size_t h;
    std::memcpy(&h, k.hash.data(), sizeof h);  // SHA-256 bits are spread enough
    return h ^ static_cast<size_t>(k.size);
  }
};

// Ends a progress phase on every way out of a batch call.
struct PhaseEnd {
  PublishProgress* p;
  ~PhaseEnd() {
    if (p != nullptr) p->End();
  }
};

// Where the bytes of the component's file rel, found at disk, are read
// from: disk itself, or for a link the file it leads to. Whatever is read
// must be a regular file inside the component folder (real_root, resolved
// like the paths it is compared with): a link out of it would publish what
// was never meant for clients (the publisher's own keys), and a FIFO or a
// device blocks or never ends. Entries are resolved whether or not they are
// links, since a walk that goes through a linked folder (Windows junctions)
// lists files that are not links themselves.
Result<std::string> ReadFrom(const std::string& disk, std::string_view rel,
                             const std::string& real_root) {
  using platform::FileKind;
  TRY_ASSIGN(const FileKind kind, platform::EntryKind(disk));
  if (kind != FileKind::kFile && kind != FileKind::kLink) {
    return Fail(Errorf("file %q is %s, not a regular file", rel, platform::FileKindText(kind)));
  }
  const auto target = platform::ResolvedPath(disk);
  if (!target) {
    if (Is(target.error(), ErrorKind::kNotFound)) {
      return Fail(Errorf("file %q is a link that leads nowhere (%s)", rel, disk));
    }
    return Fail(Wrap(Sprintf("file %q", rel), target.error()));
  }
  const std::string inside =
      real_root.back() == platform::Separator() ? real_root : real_root + platform::Separator();
  if (*target != real_root && !target->starts_with(inside)) {
    return Fail(Errorf("file %q links outside the component folder (%s)", rel, *target));
  }
  TRY_ASSIGN(const FileKind to, platform::TargetKind(*target));
  if (to != FileKind::kFile) {
    return Fail(Errorf("file %q links to %s, not a regular file (%s)", rel,
                       platform::FileKindText(to), *target));
  }
  return kind == FileKind::kLink ? *target : disk;
}

}  // namespace

// The checks of ScanComponent, without the hashing.
Result<ScannedComponent> ListComponent(const ComponentSource& src) {
  if (!SafeName(src.name)) {
    return Fail(
        Errorf("component name %q is not allowed: use 1 to 64 of a-z, 0-9, \".\", \"-\" and \"_\", "
               "not starting with \".\"",
               src.name));
  }
  const auto ctx = [&](const Error& e) { return Wrap(Sprintf("component %s", src.name), e); };
  if (!platform::IsDir(src.dir)) return Fail(ctx(Errorf("%s is not a folder", src.dir)));

  TRY_ASSIGN(const std::string root, platform::AbsPath(src.dir));
  const auto real_root = platform::ResolvedPath(root);
  if (!real_root) return Fail(ctx(real_root.error()));
  ScannedComponent out{src.name, src.entry, {}};
  std::set<std::string> seen;  // lower-case paths: Windows would merge them
  for (const std::string& disk : platform::WalkFiles(root)) {
    const std::string rel =
        ToSlash(disk.substr(root.size() + (root.back() == platform::Separator() ? 0 : 1)));
    if (!SafeRelPath(rel)) {
      return Fail(
          ctx(Errorf("file %q has a path the bootstrapper refuses (reserved device name, "
                     "forbidden character or trailing dot or blank)",
                     rel)));
    }
    // Refused by every Windows install when it reads the release; told
    // here, before the files are hashed.
    if (const auto device = DeviceInPath(rel)) return Fail(ctx(Error(*device)));
    if (!seen.insert(LowerCase(rel)).second) {
      return Fail(ctx(Errorf("file %q differs from another file only in letter case", rel)));
    }
    const auto from = ReadFrom(disk, rel, *real_root);
    if (!from) return Fail(ctx(from.error()));
    out.files.push_back(
        SourceFile{.path = rel, .disk = *from, .exec = platform::OwnerMayExecute(*from)});
  }
  if (out.files.empty()) return Fail(ctx(Errorf("%s has no files", src.dir)));
  std::sort(out.files.begin(), out.files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });

  const auto mark = [&](std::string_view path, std::string_view what) -> Status {
    for (SourceFile& f : out.files) {
      if (f.path == path) {
        f.exec = true;
        return {};
      }
    }
    return Fail(ctx(Errorf("%s %q is not a file of %s", what, path, src.dir)));
  };
  if (!src.entry.empty()) TRY(mark(src.entry, "entry"));
  for (const std::string& path : src.exec) TRY(mark(path, "executable"));
  return out;
}

Result<ScannedComponent> ScanComponent(const ComponentSource& src) {
  TRY_ASSIGN(std::vector<ScannedComponent> out, ScanComponents({src}, nullptr));
  return std::move(out.front());
}

Result<std::vector<ScannedComponent>> ListComponents(const std::vector<ComponentSource>& sources) {
  std::vector<ScannedComponent> out;
  for (const ComponentSource& src : sources) {
    TRY_ASSIGN(ScannedComponent c, ListComponent(src));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<ScannedComponent>> ScanComponents(const std::vector<ComponentSource>& sources,
                                                     PublishProgress* progress, int workers) {
  // Every folder is listed and checked first: a bad name or path fails at
  // once, before minutes of hashing.
  TRY_ASSIGN(std::vector<ScannedComponent> out, ListComponents(sources));
  TRY(HashComponents(out, progress, workers));
  return out;
}

Status HashComponents(std::vector<ScannedComponent>& out, PublishProgress* progress, int workers) {
  struct Job {
    SourceFile* file;
    const std::string* component;
  };
  std::vector<Job> jobs;
  int64_t bytes = 0;
  const bool shown = progress != nullptr && progress->shown();
  for (ScannedComponent& c : out) {
    for (SourceFile& f : c.files) {
      // Only for the progress line's total; hashing finds the true size.
      if (shown) f.size = static_cast<uint64_t>(platform::FileSize(f.disk).value_or(0));
      bytes += static_cast<int64_t>(f.size);
      jobs.push_back({&f, &c.name});
    }
  }
  const PhaseEnd end{progress};
  if (progress != nullptr) progress->Begin("hash", static_cast<int64_t>(jobs.size()), bytes);
  // Nothing cancels publishing part-way; each worker keeps its buffers from
  // file to file, and the lowest failed index decides the error, so neither
  // the outcome nor the message depends on timing or on the worker count.
  TRY(ForEachIndex<HashScratch>(Context(), jobs.size(), workers, [&](HashScratch& s, size_t i) -> Status {
    const Job& job = jobs[i];
    Status st = HashSourceFile(*job.file, s, progress);
    if (!st) return Fail(Wrap(Sprintf("component %s", *job.component), st.error()));
    return {};
  }));
  return {};
}

Result<std::vector<Component>> PutObjects(StoreWriter& store,
                                          const std::vector<ScannedComponent>& comps,
                                          const Engine* previous, ObjectCounts& counts,
                                          PublishProgress* progress, int workers, StoreMode mode) {
  const bool counting = mode == StoreMode::kCount;
  // The previous release by content, built once: a lookup is one probe
  // instead of a pass over every file of the release.
  std::unordered_map<ContentKey, std::vector<const EngineFile*>, ContentKeyHash> old;
  if (previous != nullptr) {
    for (const Component& c : previous->components) {
      for (const EngineFile& e : c.files) old[{e.size, e.hash}].push_back(&e);
    }
  }

  // Each file's entry comes from the previous release, from an earlier
  // file of the same content in this batch, or from a new object written
  // by a worker (a "job").
  struct Slot {
    const SourceFile* file;
    EngineFile entry;
    size_t same_as;  // the slot whose object this one shares; itself otherwise
    bool reused = false;
  };
  std::vector<Slot> slots;
  std::vector<size_t> jobs;  // slots that need a new object
  std::unordered_map<ContentKey, size_t, ContentKeyHash> first;
  int64_t bytes = 0;
  for (const ScannedComponent& sc : comps) {
    for (const SourceFile& f : sc.files) {
      const size_t i = slots.size();
      Slot slot{&f, EngineFile{.path = f.path, .size = f.size, .hash = f.hash, .exec = f.exec}, i};
      const ContentKey key{f.size, f.hash};
      if (const auto it = old.find(key); it != old.end()) {
        // Reused only while its object is still in the store.
        for (const EngineFile* e : it->second) {
          const auto there = store.Exists(ObjectPath(e->object_hash));
          if (there && there->has_value()) {
            slot.entry.codec = e->codec;
            slot.entry.object_size = e->object_size;
            slot.entry.object_hash = e->object_hash;
            slot.reused = true;
            break;
          }
        }
      }
      if (!slot.reused) {
        const auto [it, added] = first.try_emplace(key, i);
        slot.same_as = it->second;
        if (added) {
          jobs.push_back(i);
          bytes += static_cast<int64_t>(f.size);
        }
      }
      slots.push_back(std::move(slot));
    }
  }

  const PhaseEnd end{progress};
  if (progress != nullptr) {
    progress->Begin("store", static_cast<int64_t>(slots.size()), bytes);
    progress->Add(static_cast<int64_t>(slots.size() - jobs.size()), 0);
  }

  std::string objects, temp_prefix;
  if (!counting) {
    TRY_ASSIGN(objects, RequireLocalPath(store, "objects", "storing objects"));
    TRY(platform::MakeDirs(objects));
    Bytes32 r{};
    RandomBytes(std::span(r).first(8));
    temp_prefix =
        platform::JoinPath({objects, std::string(kIncomingPrefix) + Hex(r).substr(0, 16)});
  }
  const bool flush_each = !platform::CanFlushFileSystem();
  std::vector<NewObject> made(jobs.size());
  TRY(ForEachIndex<StoreScratch>(Context(), jobs.size(), workers, [&](StoreScratch& s, size_t j) -> Status {
    const SourceFile& f = *slots[jobs[j]].file;
    ObjectWriter w(store, f, counting ? std::string() : Sprintf("%s-%d", temp_prefix, j),
                   flush_each, s, progress);
    TRY_ASSIGN(made[j], w.Write());
    return {};
  }));

  // Every new object is complete in its temporary file. One flush of the
  // file system makes them durable before any is taken into the store, so
  // a power cut never leaves a torn object under a content address (which
  // would never be rewritten); the store's Put makes them durable in place
  // before the metadata that refers to them is written.
  const bool any_temp =
      std::any_of(made.begin(), made.end(), [](const NewObject& o) { return !o.temp.empty(); });
  if (any_temp && !flush_each) TRY(platform::FlushFileSystem(objects));
  std::vector<LocalPut> puts;
  for (size_t j = 0; j < jobs.size(); ++j) {
    NewObject& o = made[j];
    EngineFile& e = slots[jobs[j]].entry;
    e.codec = o.codec;
    e.object_size = o.size;
    e.object_hash = o.hash;
    if (!o.missing) {
      ++counts.present;
      continue;
    }
    // Content addressed: an object already in the store has these bytes,
    // and is never rewritten.
    std::string rel = ObjectPath(o.hash);
    TRY_ASSIGN(const std::optional<int64_t> there, store.Exists(rel));
    if (there) {
      ++counts.present;
      continue;
    }
    puts.push_back({std::move(rel), o.temp.path()});
  }
  // A count stops here, having asked the store the same questions.
  if (!counting) TRY(store.Put(puts));
  counts.written += static_cast<int64_t>(puts.size());

  std::vector<Component> out;
  size_t i = 0;
  for (const ScannedComponent& sc : comps) {
    Component c{sc.name, sc.entry, {}};
    c.files.reserve(sc.files.size());
    for (size_t k = 0; k < sc.files.size(); ++k, ++i) {
      Slot& slot = slots[i];
      if (slot.same_as != i) {
        const EngineFile& lead = slots[slot.same_as].entry;
        slot.entry.codec = lead.codec;
        slot.entry.object_size = lead.object_size;
        slot.entry.object_hash = lead.object_hash;
      }
      if (slot.reused || slot.same_as != i) ++counts.present;
      c.files.push_back(std::move(slot.entry));
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kvt::publish
