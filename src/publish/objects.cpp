#include "publish/objects.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <span>
#include <system_error>

#include "base/format.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "release/content_address.h"
#include "release/lower_case.h"
#include "release/safe_path.h"
#include "publish/store_state.h"

namespace kvt::publish {
namespace {

constexpr size_t kBufferSize = 64 * 1024;

// Whether the owner may execute the file. The platform seam has no such
// query yet; this is the one place the publisher asks the file system
// directly, and a file whose mode cannot be read simply counts as not
// executable.
bool ExecutableOnDisk(std::string_view path) {
  std::error_code ec;
  const auto st = std::filesystem::status(platform::ToFsPath(path), ec);
  if (ec) return false;
  return (st.permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
}

struct Hashed {
  uint64_t size = 0;
  Bytes32 hash{};
};

Result<Hashed> HashFile(std::string_view path) {
  TRY_ASSIGN(platform::File f, platform::File::OpenRead(path));
  Sha256 h;
  Hashed out;
  std::array<char, kBufferSize> buf;
  for (;;) {
    TRY_ASSIGN(const size_t n, f.Read(buf));
    if (n == 0) break;
    h.Update(buf.data(), n);
    out.size += n;
  }
  out.hash = h.Final();
  return out;
}

// A file in the store that is removed unless Commit moved it into place.
class TempObject {
 public:
  explicit TempObject(std::string_view store) {
    Bytes32 r{};
    RandomBytes(std::span(r).first(8));
    path_ = StorePath(store, "objects/.incoming-" + Hex(r).substr(0, 16));
  }
  ~TempObject() {
    if (!path_.empty()) (void)platform::RemoveFile(path_);
  }
  TempObject(const TempObject&) = delete;
  TempObject& operator=(const TempObject&) = delete;

  const std::string& path() const { return path_; }

  // Renames the file to dest unless dest already exists (content addressed:
  // an existing object already has these bytes). Returns whether it wrote.
  Result<bool> Commit(const std::string& dest) {
    TRY(platform::MakeDirs(platform::DirName(dest)));
    if (platform::FileExists(dest)) return false;
    TRY(platform::RenameReplace(path_, dest));
    path_.clear();
    // Like WriteAtomic: the object is in place either way; the flush of the
    // folder only makes it survive a power cut sooner.
    (void)platform::SyncDir(platform::DirName(dest));
    return true;
  }

 private:
  std::string path_;
};

struct Compressed {
  bool smaller = false;  // false: stopped once the output reached the file's size
  Hashed source;         // of the bytes read
  Hashed object;         // of the compressed bytes, when smaller
};

// Compresses src into out as raw DEFLATE (no zlib or gzip wrapper, which the
// bootstrapper's decoder does not expect), hashing both sides. Gives up as
// soon as the output is no smaller than the file: such files are stored.
Result<Compressed> Deflate(std::string_view src, platform::File& out, uint64_t file_size) {
  TRY_ASSIGN(platform::File in, platform::File::OpenRead(src));
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Error("deflate: cannot set up the compressor"));
  }
  struct End {
    z_stream* zs;
    ~End() { deflateEnd(zs); }
  } end{&zs};

  Compressed c;
  Sha256 src_hash, obj_hash;
  std::array<char, kBufferSize> ibuf, obuf;
  bool eof = false;
  while (true) {
    if (zs.avail_in == 0 && !eof) {
      TRY_ASSIGN(const size_t n, in.Read(ibuf));
      src_hash.Update(ibuf.data(), n);
      c.source.size += n;
      eof = n == 0;
      zs.next_in = reinterpret_cast<Bytef*>(ibuf.data());
      zs.avail_in = static_cast<uInt>(n);
    }
    zs.next_out = reinterpret_cast<Bytef*>(obuf.data());
    zs.avail_out = static_cast<uInt>(obuf.size());
    const int rc = deflate(&zs, eof ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return Fail(Errorf("deflate %s: compressor failed", src));
    const size_t produced = obuf.size() - zs.avail_out;
    if (produced > 0) {
      c.object.size += produced;
      if (c.object.size >= file_size) return c;  // not smaller: store the file as it is
      obj_hash.Update(obuf.data(), produced);
      TRY(out.Write({obuf.data(), produced}));
    }
    if (rc == Z_STREAM_END) break;
  }
  c.smaller = true;
  c.source.hash = src_hash.Final();
  c.object.hash = obj_hash.Final();
  return c;
}

Result<Hashed> CopyFile(std::string_view src, platform::File& out) {
  TRY_ASSIGN(platform::File in, platform::File::OpenRead(src));
  Sha256 h;
  Hashed got;
  std::array<char, kBufferSize> buf;
  for (;;) {
    TRY_ASSIGN(const size_t n, in.Read(buf));
    if (n == 0) break;
    h.Update(buf.data(), n);
    got.size += n;
    TRY(out.Write({buf.data(), n}));
  }
  got.hash = h.Final();
  return got;
}

std::string ToSlash(std::string path) {
  if (platform::Separator() != '/')
    std::replace(path.begin(), path.end(), platform::Separator(), '/');
  return path;
}

}  // namespace

Result<ScannedComponent> ScanComponent(const ComponentSource& src) {
  if (!SafeName(src.name)) {
    return Fail(
        Errorf("component name %q is not allowed: use 1 to 64 of a-z, 0-9, \".\", \"-\" and \"_\", "
               "not starting with \".\"",
               src.name));
  }
  const auto ctx = [&](const Error& e) { return Wrap(Sprintf("component %s", src.name), e); };
  if (!platform::IsDir(src.dir)) return Fail(ctx(Errorf("%s is not a folder", src.dir)));

  TRY_ASSIGN(const std::string root, platform::AbsPath(src.dir));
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
    if (!seen.insert(LowerCase(rel)).second) {
      return Fail(ctx(Errorf("file %q differs from another file only in letter case", rel)));
    }
    out.files.push_back(SourceFile{.path = rel, .disk = disk, .exec = ExecutableOnDisk(disk)});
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

  for (SourceFile& f : out.files) {
    auto hashed = HashFile(f.disk);
    if (!hashed) return Fail(ctx(hashed.error()));
    f.size = hashed->size;
    f.hash = hashed->hash;
  }
  return out;
}

Result<EngineFile> PutObject(std::string_view store, const SourceFile& f, const Engine* previous,
                             ObjectCounts& counts) {
  EngineFile e{.path = f.path, .size = f.size, .hash = f.hash, .exec = f.exec};
  if (previous != nullptr) {
    for (const Component& c : previous->components) {
      for (const EngineFile& old : c.files) {
        if (old.hash == f.hash && old.size == f.size &&
            platform::FileExists(StorePath(store, ObjectPath(old.object_hash)))) {
          e.codec = old.codec;
          e.object_size = old.object_size;
          e.object_hash = old.object_hash;
          ++counts.present;
          return e;
        }
      }
    }
  }

  const auto changed = [&] { return Errorf("%s changed while it was being published", f.disk); };
  TempObject tmp(store);
  TRY(platform::MakeDirs(platform::DirName(tmp.path())));
  {
    TRY_ASSIGN(platform::File out, platform::File::OpenWrite(tmp.path()));
    TRY_ASSIGN(const Compressed c, Deflate(f.disk, out, f.size));
    if (c.smaller) {
      if (c.source.size != f.size || c.source.hash != f.hash) return Fail(changed());
      TRY(out.Sync());
      TRY(out.Close());
      e.codec = kCodecDeflate;
      e.object_size = c.object.size;
      e.object_hash = c.object.hash;
      TRY_ASSIGN(const bool wrote, tmp.Commit(StorePath(store, ObjectPath(e.object_hash))));
      ++(wrote ? counts.written : counts.present);
      return e;
    }
  }

  // Stored as is: the object is the file, named by the file's own hash.
  e.codec = kCodecStored;
  e.object_size = f.size;
  e.object_hash = f.hash;
  const std::string dest = StorePath(store, ObjectPath(e.object_hash));
  if (platform::FileExists(dest)) {
    ++counts.present;
    return e;
  }
  TRY(platform::RemoveFile(tmp.path()));
  TRY_ASSIGN(platform::File out, platform::File::OpenWrite(tmp.path()));
  TRY_ASSIGN(const Hashed copied, CopyFile(f.disk, out));
  if (copied.size != f.size || copied.hash != f.hash) return Fail(changed());
  TRY(out.Sync());
  TRY(out.Close());
  TRY_ASSIGN(const bool wrote, tmp.Commit(dest));
  ++(wrote ? counts.written : counts.present);
  return e;
}

Result<std::vector<ScannedComponent>> ScanComponents(const std::vector<ComponentSource>& sources,
                                                     PublishProgress* /*progress*/) {
  std::vector<ScannedComponent> out;
  for (const ComponentSource& src : sources) {
    TRY_ASSIGN(ScannedComponent c, ScanComponent(src));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<Component>> PutObjects(std::string_view store,
                                          const std::vector<ScannedComponent>& comps,
                                          const Engine* previous, ObjectCounts& counts,
                                          PublishProgress* /*progress*/) {
  std::vector<Component> out;
  for (const ScannedComponent& sc : comps) {
    Component c{sc.name, sc.entry, {}};
    for (const SourceFile& f : sc.files) {
      TRY_ASSIGN(EngineFile e, PutObject(store, f, previous, counts));
      c.files.push_back(std::move(e));
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace kvt::publish
