#include "install/fetch.h"

#include <array>
#include <atomic>

#include "base/format.h"
#include "install/file_stream.h"
#include "install/installer.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "release/content_address.h"
#include "release/decode.h"
#include "store/source.h"

namespace kvt {

namespace {

// hashFile, telling progress (when set) the size of every read.
Result<FileHash> hashCounting(const std::string& path, const Progress& progress) {
  TRY_ASSIGN(platform::File file, platform::File::OpenRead(path));
  Sha256 sha;
  FileHash out;
  std::array<char, 256 * 1024> buf;
  for (;;) {
    TRY_ASSIGN(const size_t n, file.Read(buf));
    if (n == 0) break;
    sha.Update(buf.data(), n);
    out.size += static_cast<int64_t>(n);
    if (progress) progress(static_cast<int64_t>(n));
  }
  out.digest = sha.Final();
  return out;
}

// decodeTo, telling progress (when set) the size of every read of src.
Status decodeCounting(const std::string& src, const std::string& dst, const EngineFile& f, bool flush,
                      const Progress& progress) {
  TRY_ASSIGN(platform::File in, platform::File::OpenRead(src));
  TRY(platform::MakeDirs(platform::DirName(dst)));
  const std::string tmp = dst + ".kvt-tmp";
  TRY_ASSIGN(platform::File out, platform::File::OpenWrite(tmp));
  Status st = out.Truncate(0);
  FileReader file(in);
  countingReader reader(file, progress);
  HashingFileSink sink(out);
  if (st) {
    // One byte past the signed size is enough to tell an overlong stream.
    const auto copied = Decode(f.codec, reader, sink, f.size + 1);
    if (!copied) st = Fail(copied.error());
  }
  if (st && flush) st = out.Sync();
  const Status closed = out.Close();
  if (st && !closed) st = closed;
  if (!st) {
    (void)platform::RemoveFile(tmp);
    return st;
  }
  if (sink.Final() != f.hash || sink.count() != static_cast<int64_t>(f.size)) {
    (void)platform::RemoveFile(tmp);
    return Fail(SecErr(Failure::kHashMismatch, "%s: decoded file does not match the signed hash", f.path));
  }
  if (f.exec) TRY(platform::MarkExecutable(tmp));
  return platform::RenameReplace(tmp, dst);
}

}  // namespace

Result<FileHash> hashFile(const std::string& path) { return hashCounting(path, nullptr); }

bool matchesSigned(const std::string& path, const EngineFile& f) {
  const auto h = hashFile(path);
  return h && h->digest == f.hash && h->size == static_cast<int64_t>(f.size);
}

Status decodeTo(const std::string& src, const std::string& dst, const EngineFile& f, bool flush) {
  return decodeCounting(src, dst, f, flush, nullptr);
}

Result<int64_t> Installer::fetchObject(const Context& ctx, std::span<const FetchTarget> targets) const {
  const EngineFile& first = *targets.front().f;
  const std::string partial = abs("cache/downloads/" + Hex(first.object_hash) + ".part");
  auto transferred = std::make_shared<std::atomic<int64_t>>(0);
  const Progress progress = [this, transferred](int64_t n) {
    transferred->fetch_add(n);
    reportBytes(n);
  };

  // Checks the object file src against the signed object hash and size and
  // decodes it into every target: true once all are in place, false when
  // the object does not match. A stored object whose signed file is the
  // object itself (same hash and size) is checked by decoding it, in one
  // read instead of two: the decoded bytes are the object's, so they match
  // the file's hash exactly when the object matches its own.
  const FetchTarget& head = targets.front();
  const bool object_is_file = head.f->codec == kCodecStored && head.f->hash == first.object_hash &&
                              head.f->size == first.object_size;
  const auto check_and_decode = [&](const std::string& src, const Progress& reading) -> Result<bool> {
    if (object_is_file) {
      if (const Status st = decodeCounting(src, head.dst, *head.f, head.flush, reading); !st) {
        if (AsSecurity(st.error())) return false;
        return Fail(st.error());
      }
      for (const FetchTarget& t : targets.subspan(1)) TRY(decodeTo(src, t.dst, *t.f, t.flush));
      return true;
    }
    const auto h = hashCounting(src, reading);
    if (!h || h->digest != first.object_hash || h->size != static_cast<int64_t>(first.object_size)) {
      return false;
    }
    for (const FetchTarget& t : targets) TRY(decodeTo(src, t.dst, *t.f, t.flush));
    return true;
  };

  int attempts = 2;
  // A folder store's object is a local file already: checked and decoded
  // where it lies, it needs no copy in the download cache, and its bytes
  // count as transferred all the same. A partial download left by an earlier
  // run, or an object of another size, takes the ordinary way below; an
  // object that fails its check counts as the first of the two attempts.
  if (const auto object = Source->LocalPath(ObjectPath(first.object_hash));
      object && !platform::FileExists(partial)) {
    if (const auto size = platform::FileSize(*object);
        size && *size == static_cast<int64_t>(first.object_size)) {
      TRY_ASSIGN(const bool done, check_and_decode(*object, progress));
      if (done) return transferred->load();
      attempts = 1;
    }
  }
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const Status got = Source->Download(ctx, ObjectPath(first.object_hash),
                                        static_cast<int64_t>(first.object_size), partial, progress);
    if (!got) return Fail(Wrap(first.path, got.error()));
    TRY_ASSIGN(const bool done, check_and_decode(partial, nullptr));
    if (done) {
      (void)platform::RemoveFile(partial);
      return transferred->load();
    }
    // Start the next attempt from nothing: the partial bytes are wrong.
    (void)platform::RemoveFile(partial);
  }
  return Fail(SecErr(Failure::kHashMismatch, "%s: downloaded object does not match the signed hash",
                     first.path));
}

Result<int64_t> Installer::fetchFile(const Context& ctx, const std::string& dst, const EngineFile& f) const {
  const FetchTarget target{dst, &f};
  return fetchObject(ctx, std::span<const FetchTarget>(&target, 1));
}

}  // namespace kvt
