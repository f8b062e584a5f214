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

Result<FileHash> hashFile(const std::string& path) {
  TRY_ASSIGN(platform::File file, platform::File::OpenRead(path));
  Sha256 sha;
  FileHash out;
  std::array<char, 256 * 1024> buf;
  for (;;) {
    TRY_ASSIGN(const size_t n, file.Read(buf));
    if (n == 0) break;
    sha.Update(buf.data(), n);
    out.size += static_cast<int64_t>(n);
  }
  out.digest = sha.Final();
  return out;
}

bool matchesSigned(const std::string& path, const EngineFile& f) {
  const auto h = hashFile(path);
  return h && h->digest == f.hash && h->size == static_cast<int64_t>(f.size);
}

Status decodeTo(const std::string& src, const std::string& dst, const EngineFile& f) {
  TRY_ASSIGN(platform::File in, platform::File::OpenRead(src));
  TRY(platform::MakeDirs(platform::DirName(dst)));
  const std::string tmp = dst + ".kvt-tmp";
  TRY_ASSIGN(platform::File out, platform::File::OpenWrite(tmp));
  Status st = out.Truncate(0);
  FileReader reader(in);
  HashingFileSink sink(out);
  if (st) {
    // One byte past the signed size is enough to tell an overlong stream.
    const auto copied = Decode(f.codec, reader, sink, f.size + 1);
    if (!copied) st = Fail(copied.error());
  }
  if (st) st = out.Sync();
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

Result<int64_t> Installer::fetchObject(const Context& ctx, std::span<const FetchTarget> targets) const {
  const EngineFile& first = *targets.front().f;
  const std::string partial = abs("cache/downloads/" + Hex(first.object_hash) + ".part");
  auto transferred = std::make_shared<std::atomic<int64_t>>(0);
  const Progress progress = [this, transferred](int64_t n) {
    transferred->fetch_add(n);
    reportBytes(n);
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Status got = Source->Download(ctx, ObjectPath(first.object_hash),
                                        static_cast<int64_t>(first.object_size), partial, progress);
    if (!got) return Fail(Wrap(first.path, got.error()));
    const auto h = hashFile(partial);
    if (h && h->digest == first.object_hash && h->size == static_cast<int64_t>(first.object_size)) {
      for (const FetchTarget& t : targets) TRY(decodeTo(partial, t.dst, *t.f));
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
