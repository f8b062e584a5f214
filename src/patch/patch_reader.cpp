// OpenPatchReader: replays a patch piece by piece. It holds one base range
// and one piece at a time (their sizes bounded by patch_format.h, whatever
// the patch claims), decompressing each frame straight into the piece
// buffer so that zstd keeps no window of its own. The format is described
// in patch_format.h.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/format.h"
#include "patch/patch.h"
#include "patch/patch_format.h"
#include "platform/large_buffer.h"

namespace kvt {
namespace {

using patch::PatchHeader;
using patch::PieceRecord;

constexpr size_t kInputStep = 64 * 1024;

// Fills out from r; returns how many bytes it got, fewer only at the end.
Result<size_t> ReadUpTo(ByteReader& r, std::span<char> out) {
  size_t got = 0;
  while (got < out.size()) {
    TRY_ASSIGN(const size_t n, r.Read(out.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

class PatchReader : public ByteReader {
 public:
  // target_size: what the header must promise, when the caller knows it.
  PatchReader(ByteReader& patch, platform::File& base, std::optional<uint64_t> target_size)
      : patch_(patch), base_(base), target_size_(target_size) {}
  ~PatchReader() override { ZSTD_freeDCtx(dctx_); }
  PatchReader(const PatchReader&) = delete;
  PatchReader& operator=(const PatchReader&) = delete;

  Result<size_t> Read(std::span<char> out) override {
    if (failed_) return Fail(*failed_);
    if (out.empty()) return size_t{0};
    Result<size_t> r = ReadSome(out);
    if (!r) failed_ = r.error();
    return r;
  }

  // Reads and checks the header; a failure is also what every read gives.
  Status ReadHeader() {
    Status st = CheckHeader();
    if (!st) failed_ = st.error();
    header_read_ = true;
    return st;
  }

  const PatchHeader& header() const { return header_; }

 private:
  Result<size_t> ReadSome(std::span<char> out) {
    if (!started_) {
      TRY(Start());
      started_ = true;
    }
    while (piece_pos_ == piece_len_) {
      if (done_ == header_.target_size) {
        if (!ended_) {
          TRY(CheckEnd());
          ended_ = true;
        }
        return size_t{0};
      }
      TRY(NextPiece());
    }
    const size_t n = std::min(out.size(), piece_len_ - piece_pos_);
    std::memcpy(out.data(), piece_.First(piece_len_).data() + piece_pos_, n);
    piece_pos_ += n;
    return n;
  }

  Status CheckHeader() {
    std::string head(patch::kHeaderSize, '\0');
    TRY_ASSIGN(const size_t got, ReadUpTo(patch_, head));
    if (got < head.size()) return Fail("patch: truncated header");
    TRY_ASSIGN(header_, patch::DecodeHeader(head));
    TRY_ASSIGN(const int64_t base_size, base_.Size());
    if (static_cast<uint64_t>(base_size) != header_.base_size) {
      return Fail(Errorf("patch: made for a base of %d bytes, the base has %d", header_.base_size,
                         base_size));
    }
    if (target_size_ && *target_size_ != header_.target_size) {
      return Fail(Errorf("patch: makes a file of %d bytes, the signed file has %d", header_.target_size,
                         *target_size_));
    }
    return {};
  }

  Status Start() {
    if (!header_read_) TRY(ReadHeader());
    dctx_ = ZSTD_createDCtx();
    if (dctx_ == nullptr) return Fail("patch: cannot create the decompressor");
    // The window bound is what keeps a hostile frame from making zstd
    // allocate; the stable output buffer keeps zstd from allocating a
    // window at all, since the whole piece is in piece_.
    TRY(Check(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, patch::kMaxWindowLog)));
    TRY(Check(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_stableOutBuffer, 1)));
    input_.resize(kInputStep);
    return {};
  }

  static Status Check(size_t rc) {
    if (ZSTD_isError(rc)) return Fail(Errorf("patch: zstd: %s", ZSTD_getErrorName(rc)));
    return {};
  }

  Status NextPiece() {
    std::string head(patch::kPieceRecordSize, '\0');
    TRY_ASSIGN(const size_t got, ReadUpTo(patch_, head));
    if (got == 0) return Fail("patch: ends before the new file is complete");
    TRY_ASSIGN(const PieceRecord record, patch::DecodePieceRecord(head.substr(0, got), header_, done_));

    TRY(window_.Reserve(record.base_length));
    const std::span<char> window = window_.First(record.base_length);
    if (record.base_length > 0) {
      TRY(base_.Seek(static_cast<int64_t>(record.base_offset)));
      size_t have = 0;
      while (have < window.size()) {
        TRY_ASSIGN(const size_t n, base_.Read(window.subspan(have)));
        if (n == 0) return Fail("patch: the base ended before its size (changed while read?)");
        have += n;
      }
    }

    TRY(piece_.Reserve(record.output_length));
    const std::span<char> piece = piece_.First(record.output_length);
    piece_pos_ = piece_len_ = 0;
    TRY(Check(ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only)));
    if (record.base_length > 0) {
      TRY(Check(ZSTD_DCtx_refPrefix(dctx_, window.data(), window.size())));
    }
    ZSTD_outBuffer output{piece.data(), piece.size(), 0};
    size_t remaining = record.frame_length;
    size_t hint = 1;
    while (remaining > 0) {
      const size_t want = std::min(remaining, input_.size());
      TRY_ASSIGN(const size_t n, ReadUpTo(patch_, std::span<char>(input_.data(), want)));
      if (n < want) return Fail("patch: truncated frame");
      remaining -= n;
      ZSTD_inBuffer input{input_.data(), n, 0};
      while (input.pos < input.size) {
        const size_t before_in = input.pos;
        const size_t before_out = output.pos;
        hint = ZSTD_decompressStream(dctx_, &output, &input);
        if (ZSTD_isError(hint)) {
          return Fail(Errorf("patch: damaged frame: %s", ZSTD_getErrorName(hint)));
        }
        if (hint == 0) {
          if (input.pos < input.size || remaining > 0) return Fail("patch: frame shorter than its record says");
          break;
        }
        if (input.pos == before_in && output.pos == before_out) {
          return Fail("patch: frame produces more than its record says");
        }
      }
    }
    if (hint != 0) return Fail("patch: frame longer than its record says");
    if (output.pos != piece.size()) {
      return Fail(Errorf("patch: frame produced %d bytes, its record says %d", output.pos,
                         record.output_length));
    }
    piece_len_ = output.pos;
    done_ += piece_len_;
    return {};
  }

  Status CheckEnd() {
    char extra;
    TRY_ASSIGN(const size_t n, patch_.Read(std::span<char>(&extra, 1)));
    if (n != 0) return Fail("patch: bytes after the last piece");
    return {};
  }

  ByteReader& patch_;
  platform::File& base_;
  const std::optional<uint64_t> target_size_;
  ZSTD_DCtx* dctx_ = nullptr;
  PatchHeader header_;
  bool header_read_ = false;
  bool started_ = false;
  bool ended_ = false;
  std::optional<Error> failed_;
  uint64_t done_ = 0;
  std::vector<char> input_;
  // Mapped from the system, not the heap (large_buffer.h): a reader on each
  // of several workers would otherwise leave up to 24 MiB in each one's
  // heap pool after it is gone.
  platform::LargeBuffer window_;
  platform::LargeBuffer piece_;
  size_t piece_pos_ = 0;
  size_t piece_len_ = 0;
};

}  // namespace

std::unique_ptr<ByteReader> OpenPatchReader(ByteReader& patch, platform::File& base) {
  return std::make_unique<PatchReader>(patch, base, std::nullopt);
}

Result<OpenedPatch> OpenPatchFor(ByteReader& patch, platform::File& base, uint64_t target_size) {
  auto reader = std::make_unique<PatchReader>(patch, base, target_size);
  TRY(reader->ReadHeader());
  const uint64_t working_bytes = patch::WorkingBytes(reader->header());
  return OpenedPatch{std::move(reader), working_bytes};
}

}  // namespace kvt
