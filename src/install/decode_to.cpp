#include "install/decode_to.h"

#include <array>

#include "base/format.h"
#include "install/file_stream.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/temp_name.h"
#include "patch/patch.h"
#include "release/decode.h"
#include "store/counting_reader.h"

namespace kvt {
namespace {

// Writes the bytes of content, at most f.size + 1 of them, into a temporary
// file beside dst while hashing them, and gives the result dst's name only
// when its size and hash are the signed ones; what names the kind of file
// in the error when they are not ("decoded", "patched").
Status WriteChecked(platform::FileSystem& fs, ByteReader& content, const std::string& dst,
                    const EngineFile& f, bool flush, std::string_view what) {
  TRY(fs.MakeDirs(platform::DirName(dst)));
  const std::string tmp = platform::TempPathBeside(dst);
  TRY_ASSIGN(platform::File out, fs.OpenWrite(tmp));
  Status st = out.Truncate(0);
  HashingFileSink sink(out);
  if (st) {
    // One byte past the signed size is enough to tell an overlong stream.
    const auto copied = Decode(kCodecStored, content, sink, f.size + 1);
    if (!copied) st = Fail(copied.error());
  }
  if (st && flush) st = out.Sync();
  const Status closed = out.Close();
  if (st && !closed) st = closed;
  if (!st) {
    (void)fs.RemoveFile(tmp);
    return st;
  }
  if (sink.Final() != f.hash || sink.count() != static_cast<int64_t>(f.size)) {
    (void)fs.RemoveFile(tmp);
    return Fail(SecErr(Failure::kHashMismatch, "%s: %s file does not match the signed hash", f.path, what));
  }
  if (f.exec) st = fs.MarkExecutable(tmp);
  if (st) st = fs.RenameReplace(tmp, dst);
  if (!st) (void)fs.RemoveFile(tmp);
  return st;
}

}  // namespace

Status DecodeTo(platform::FileSystem& fs, const std::string& src, const std::string& dst,
                const EngineFile& f, bool flush, const Progress& progress) {
  TRY_ASSIGN(platform::File in, fs.OpenRead(src));
  FileReader file(in);
  CountingReader reader(file, progress);
  const std::unique_ptr<ByteReader> decoded = OpenDecoder(f.codec, reader);
  return WriteChecked(fs, *decoded, dst, f, flush, "decoded");
}

Status PatchTo(platform::FileSystem& fs, const std::string& patch, const std::string& base,
               const std::string& dst, const EngineFile& f, bool flush, Slots* memory) {
  TRY_ASSIGN(platform::File patch_file, fs.OpenRead(patch));
  TRY_ASSIGN(platform::File base_file, fs.OpenRead(base));
  FileReader patch_reader(patch_file);
  TRY_ASSIGN(const OpenedPatch patched, OpenPatchFor(patch_reader, base_file, f.size));
  Slots::Hold held;
  if (memory != nullptr) held = memory->Take(static_cast<int64_t>(patched.working_bytes));
  return WriteChecked(fs, *patched.reader, dst, f, flush, "patched");
}

}  // namespace kvt
