// Applying a patch piece by piece, whether its bytes are read (OpenPatchReader,
// OpenPatchFor) or arrive (OpenPatchSink). Both take the bytes through one
// PatchMachine, which holds one base range and one piece at a time (their
// sizes bounded by patch_format.h, whatever the patch claims) and
// decompresses each frame straight into the piece buffer, so that zstd
// keeps no window of its own. The format is described in patch_format.h.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>

#include <algorithm>
#include <array>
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

// The patch's bytes in, in order and in pieces of any size; the new file's
// pieces out, each whole. Take stops at the end of the header and of each
// piece, so that its caller can reserve memory once the header is known
// and hand each piece on before the next one is made. After a failure
// every call fails the same way.
class PatchMachine {
 public:
  // target_size: what the header must promise, when the caller knows it.
  PatchMachine(platform::File& base, std::optional<uint64_t> target_size)
      : base_(base), target_size_(target_size) {}
  ~PatchMachine() { ZSTD_freeDCtx(dctx_); }
  PatchMachine(const PatchMachine&) = delete;
  PatchMachine& operator=(const PatchMachine&) = delete;

  // Takes bytes of the patch from the start of in and returns how many: all
  // of them, or fewer where the header or a piece ends. Takes none while a
  // piece is waiting to be handed on (TakePiece).
  Result<size_t> Take(std::string_view in) {
    if (failed_) return Fail(*failed_);
    Result<size_t> r = TakeSome(in);
    if (!r) failed_ = r.error();
    return r;
  }

  // The patch ends here: fails unless it made the whole new file.
  Status End() {
    if (failed_) return Fail(*failed_);
    Status st = CheckEnd();
    if (!st) failed_ = st.error();
    return st;
  }

  bool header_read() const { return state_ != State::kHeader; }
  const PatchHeader& header() const { return header_; }
  // Whether every piece of the new file has been made.
  bool complete() const { return state_ == State::kEnd; }

  // The piece that the last Take completed, until TakePiece; empty when
  // there is none.
  std::span<const char> piece() {
    return piece_ready_ ? std::span<const char>(piece_.First(piece_len_).data(), piece_len_)
                        : std::span<const char>();
  }
  void TakePiece() { piece_ready_ = false; }

 private:
  enum class State { kHeader, kRecord, kFrame, kEnd };

  // Adds to head_ from in until it holds want bytes; returns the count taken.
  size_t Gather(std::string_view in, size_t want) {
    const size_t n = std::min(in.size(), want - head_len_);
    std::memcpy(head_.data() + head_len_, in.data(), n);
    head_len_ += n;
    return n;
  }

  Result<size_t> TakeSome(std::string_view in) {
    if (piece_ready_) return size_t{0};
    switch (state_) {
      case State::kHeader: {
        const size_t n = Gather(in, patch::kHeaderSize);
        if (head_len_ == patch::kHeaderSize) {
          TRY(CheckHeader(std::string_view(head_.data(), head_len_)));
          head_len_ = 0;
          state_ = header_.target_size == 0 ? State::kEnd : State::kRecord;
        }
        return n;
      }
      case State::kRecord: {
        const size_t n = Gather(in, patch::kPieceRecordSize);
        if (head_len_ == patch::kPieceRecordSize) {
          TRY(BeginPiece(std::string_view(head_.data(), head_len_)));
          head_len_ = 0;
          state_ = State::kFrame;
        }
        return n;
      }
      case State::kFrame:
        return TakeFrame(in);
      case State::kEnd:
        if (!in.empty()) return Fail("patch: bytes after the last piece");
        return size_t{0};
    }
    return size_t{0};
  }

  Status CheckHeader(std::string_view bytes) {
    TRY_ASSIGN(header_, patch::DecodeHeader(bytes));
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
    dctx_ = ZSTD_createDCtx();
    if (dctx_ == nullptr) return Fail("patch: cannot create the decompressor");
    // The window bound is what keeps a hostile frame from making zstd
    // allocate; the stable output buffer keeps zstd from allocating a
    // window at all, since the whole piece is in piece_.
    TRY(Check(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, patch::kMaxWindowLog)));
    TRY(Check(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_stableOutBuffer, 1)));
    return {};
  }

  static Status Check(size_t rc) {
    if (ZSTD_isError(rc)) return Fail(Errorf("patch: zstd: %s", ZSTD_getErrorName(rc)));
    return {};
  }

  Status BeginPiece(std::string_view bytes) {
    TRY_ASSIGN(record_, patch::DecodePieceRecord(bytes, header_, done_));
    if (dctx_ == nullptr) TRY(Start());

    TRY(window_.Reserve(record_.base_length));
    const std::span<char> window = window_.First(record_.base_length);
    if (record_.base_length > 0) {
      TRY(base_.Seek(static_cast<int64_t>(record_.base_offset)));
      size_t have = 0;
      while (have < window.size()) {
        TRY_ASSIGN(const size_t n, base_.Read(window.subspan(have)));
        if (n == 0) return Fail("patch: the base ended before its size (changed while read?)");
        have += n;
      }
    }

    TRY(piece_.Reserve(record_.output_length));
    const std::span<char> piece = piece_.First(record_.output_length);
    TRY(Check(ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only)));
    if (record_.base_length > 0) {
      TRY(Check(ZSTD_DCtx_refPrefix(dctx_, window.data(), window.size())));
    }
    output_ = ZSTD_outBuffer{piece.data(), piece.size(), 0};
    remaining_ = record_.frame_length;
    hint_ = 1;
    return {};
  }

  Result<size_t> TakeFrame(std::string_view in) {
    const size_t n = std::min(remaining_, in.size());
    remaining_ -= n;
    ZSTD_inBuffer input{in.data(), n, 0};
    while (input.pos < input.size) {
      const size_t before_in = input.pos;
      const size_t before_out = output_.pos;
      hint_ = ZSTD_decompressStream(dctx_, &output_, &input);
      if (ZSTD_isError(hint_)) {
        return Fail(Errorf("patch: damaged frame: %s", ZSTD_getErrorName(hint_)));
      }
      if (hint_ == 0) {
        if (input.pos < input.size || remaining_ > 0)
          return Fail("patch: frame shorter than its record says");
        break;
      }
      if (input.pos == before_in && output_.pos == before_out) {
        return Fail("patch: frame produces more than its record says");
      }
    }
    if (remaining_ > 0) return n;
    if (hint_ != 0) return Fail("patch: frame longer than its record says");
    if (output_.pos != record_.output_length) {
      return Fail(Errorf("patch: frame produced %d bytes, its record says %d", output_.pos,
                         record_.output_length));
    }
    piece_len_ = output_.pos;
    piece_ready_ = true;
    done_ += piece_len_;
    state_ = done_ == header_.target_size ? State::kEnd : State::kRecord;
    return n;
  }

  Status CheckEnd() const {
    switch (state_) {
      case State::kHeader:
        return Fail("patch: truncated header");
      case State::kRecord:
        if (head_len_ == 0) return Fail("patch: ends before the new file is complete");
        return Fail("patch: truncated piece record");
      case State::kFrame:
        return Fail("patch: truncated frame");
      case State::kEnd:
        return {};
    }
    return {};
  }

  platform::File& base_;
  const std::optional<uint64_t> target_size_;
  ZSTD_DCtx* dctx_ = nullptr;
  State state_ = State::kHeader;
  std::optional<Error> failed_;
  PatchHeader header_;
  // The header or a piece record, gathered across Takes.
  std::array<char, std::max(patch::kHeaderSize, patch::kPieceRecordSize)> head_{};
  size_t head_len_ = 0;
  PieceRecord record_;
  ZSTD_outBuffer output_{};
  size_t remaining_ = 0;  // bytes of the current frame still to come
  size_t hint_ = 1;
  uint64_t done_ = 0;
  // Mapped from the system, not the heap (large_buffer.h): a reader on each
  // of several workers would otherwise leave up to 24 MiB in each one's
  // heap pool after it is gone.
  platform::LargeBuffer window_;
  platform::LargeBuffer piece_;
  size_t piece_len_ = 0;
  bool piece_ready_ = false;
};

class PatchReader : public ByteReader {
 public:
  PatchReader(ByteReader& patch, platform::File& base, std::optional<uint64_t> target_size)
      : patch_(patch), machine_(base, target_size) {}

  Result<size_t> Read(std::span<char> out) override {
    if (failed_) return Fail(*failed_);
    if (out.empty()) return size_t{0};
    Result<size_t> r = ReadSome(out);
    if (!r) failed_ = r.error();
    return r;
  }

  // Reads the header, and nothing more of the patch, and checks it; a
  // failure is also what every read gives.
  Status ReadHeader() {
    std::array<char, patch::kHeaderSize> head;
    Status st = [&]() -> Status {
      TRY_ASSIGN(const size_t got, ReadUpTo(patch_, head));
      if (got < head.size()) return machine_.End();
      TRY(machine_.Take(std::string_view(head.data(), got)));
      return {};
    }();
    if (!st) failed_ = st.error();
    return st;
  }

  const PatchHeader& header() const { return machine_.header(); }

 private:
  Result<size_t> ReadSome(std::span<char> out) {
    if (!machine_.header_read()) TRY(ReadHeader());
    for (;;) {
      if (const std::span<const char> piece = machine_.piece(); !piece.empty()) {
        const size_t n = std::min(out.size(), piece.size() - piece_pos_);
        std::memcpy(out.data(), piece.data() + piece_pos_, n);
        piece_pos_ += n;
        if (piece_pos_ == piece.size()) {
          machine_.TakePiece();
          piece_pos_ = 0;
        }
        return n;
      }
      if (machine_.complete() && ended_) return size_t{0};
      if (input_pos_ == input_len_) {
        if (input_.empty()) input_.resize(kInputStep);
        // Past the last piece only the end of the patch may come.
        const size_t want = machine_.complete() ? 1 : input_.size();
        TRY_ASSIGN(input_len_, patch_.Read(std::span<char>(input_.data(), want)));
        input_pos_ = 0;
        if (input_len_ == 0) {
          TRY(machine_.End());
          ended_ = true;
          return size_t{0};
        }
      }
      TRY_ASSIGN(const size_t taken, machine_.Take(std::string_view(input_.data() + input_pos_,
                                                                    input_len_ - input_pos_)));
      input_pos_ += taken;
    }
  }

  ByteReader& patch_;
  PatchMachine machine_;
  std::optional<Error> failed_;
  std::vector<char> input_;
  size_t input_pos_ = 0;
  size_t input_len_ = 0;
  size_t piece_pos_ = 0;
  bool ended_ = false;
};

class PatchSinkImpl : public PatchSink {
 public:
  PatchSinkImpl(platform::File& base, uint64_t target_size, ByteSink& out,
                BeforeBuffers before_buffers)
      : machine_(base, target_size), out_(out), before_buffers_(std::move(before_buffers)) {}

  Status Write(std::string_view data) override {
    while (!data.empty()) {
      const bool had_header = machine_.header_read();
      TRY_ASSIGN(const size_t taken, machine_.Take(data));
      data.remove_prefix(taken);
      if (!had_header && machine_.header_read() && before_buffers_) {
        TRY(before_buffers_(patch::WorkingBytes(machine_.header())));
      }
      if (const std::span<const char> piece = machine_.piece(); !piece.empty()) {
        TRY(out_.Write(std::string_view(piece.data(), piece.size())));
        machine_.TakePiece();
      }
    }
    return {};
  }

  Status Finish() override { return machine_.End(); }

 private:
  PatchMachine machine_;
  ByteSink& out_;
  BeforeBuffers before_buffers_;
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

std::unique_ptr<PatchSink> OpenPatchSink(platform::File& base, uint64_t target_size, ByteSink& out,
                                         PatchSink::BeforeBuffers before_buffers) {
  return std::make_unique<PatchSinkImpl>(base, target_size, out, std::move(before_buffers));
}

}  // namespace kvt
