#include "install/decode_to.h"

#include "base/format.h"
#include "install/staged_file.h"
#include "patch/patch.h"
#include "platform/file.h"
#include "release/decode.h"
#include "store/counting_reader.h"

namespace kvt {
namespace {

// Writes the bytes of content, at most f.size + 1 of them, into a staged
// file beside dst, which takes dst's name only when its size and hash are
// the signed ones; what names the kind of file in the error when they are
// not ("decoded", "patched").
Status WriteChecked(platform::FileSystem& fs, ByteReader& content, const std::string& dst,
                    const EngineFile& f, bool flush, std::string_view what) {
  TRY_ASSIGN(StagedFile out, StagedFile::Create(fs, dst));
  // One byte past the signed size is enough to tell an overlong stream.
  TRY(Decode(kCodecStored, content, out, f.size + 1));
  return out.Commit(f, flush, what);
}

// A patch applied as its bytes arrive, with the base file and the share of
// memory it holds until it is destroyed.
class Patching : public EndingSink {
 public:
  Patching(platform::File base, const EngineFile& f, ByteSink& out, Slots* memory)
      : base_(std::move(base)), memory_(memory) {
    sink_ = OpenPatchSink(base_, f.size, out, [this](uint64_t working_bytes) {
      if (memory_ != nullptr) held_ = memory_->Take(static_cast<int64_t>(working_bytes));
      return Status{};
    });
  }
  Status Write(std::string_view data) override { return sink_->Write(data); }
  Status Finish() override { return sink_->Finish(); }

 private:
  platform::File base_;
  Slots* memory_;
  Slots::Hold held_;
  std::unique_ptr<PatchSink> sink_;  // uses base_; destroyed before it
};

}  // namespace

std::unique_ptr<EndingSink> OpenDecoding(const EngineFile& f, ByteSink& out) {
  // One byte past the signed size is enough to tell an overlong stream.
  return OpenDecodeSink(f.codec, out, f.size + 1);
}

Result<std::unique_ptr<EndingSink>> OpenPatching(platform::FileSystem& fs, const std::string& base,
                                                 const EngineFile& f, ByteSink& out,
                                                 Slots* memory) {
  TRY_ASSIGN(platform::File base_file, fs.OpenRead(base));
  return std::unique_ptr<EndingSink>(
      std::make_unique<Patching>(std::move(base_file), f, out, memory));
}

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
  // The patch is read and pushed through the application a download's
  // patch takes as it arrives, so both make files the same way.
  TRY_ASSIGN(platform::File patch_file, fs.OpenRead(patch));
  TRY_ASSIGN(StagedFile out, StagedFile::Create(fs, dst));
  TRY_ASSIGN(const std::unique_ptr<EndingSink> patching, OpenPatching(fs, base, f, out, memory));
  const auto buf = std::make_unique<char[]>(kCopyBufferSize);
  for (;;) {
    TRY_ASSIGN(const size_t n, patch_file.Read(std::span<char>(buf.get(), kCopyBufferSize)));
    if (n == 0) break;
    TRY(patching->Write(std::string_view(buf.get(), n)));
  }
  TRY(patching->Finish());
  return out.Commit(f, flush, "patched");
}

}  // namespace kvt
