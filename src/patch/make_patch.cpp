// MakePatch: cuts the new file into pieces, finds for each the base range
// its content comes from (anchors, see anchor_index.h) and compresses it
// with that range as zstd's reference prefix and long-distance matching.
// The format is described in patch_format.h.
#include <zstd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "patch/anchor_index.h"
#include "patch/patch.h"
#include "patch/patch_format.h"

namespace kvt {
namespace {

using patch::Anchor;
using patch::AnchorIndex;
using patch::AnchorScanner;
using patch::FindShifts;
using patch::PieceRecord;

// Reads the base for its anchors in steps of this size.
constexpr size_t kScanStep = 1 << 20;

Status ReadExactly(platform::File& file, std::span<char> out) {
  size_t got = 0;
  while (got < out.size()) {
    TRY_ASSIGN(const size_t n, file.Read(out.subspan(got)));
    if (n == 0) return Fail(Errorf("patch: %s ended before its size (changed while read?)", file.path()));
    got += n;
  }
  return {};
}

Result<AnchorIndex> IndexBase(platform::File& base, int64_t base_size) {
  AnchorIndex index;
  TRY(base.Seek(0));
  AnchorScanner scanner(AnchorIndex::kStartBits);
  std::vector<char> buf(kScanStep);
  std::vector<Anchor> found;
  for (int64_t done = 0; done < base_size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(buf.size(), base_size - done));
    TRY(ReadExactly(base, std::span<char>(buf.data(), n)));
    found.clear();
    scanner.Scan(std::string_view(buf.data(), n), found);
    index.Add(found);
    done += static_cast<int64_t>(n);
  }
  index.Finish();
  return index;
}

// The base range for a piece at piece_offset in the new file, from where its
// anchors put it in the base. When they agree on a span that fits in the
// window, the range is that span plus slack: the compressor indexes the
// whole range first, which is most of a high level's time, so a range no
// longer than needed saves time without losing matches. Otherwise (no
// anchor known, or a span too wide) it is a whole window centred on the
// common shift. Always inside the base.
void ChooseBaseRange(int64_t piece_offset, int64_t piece_length, const patch::PieceShifts& shifts,
                     int64_t base_size, int64_t window, PieceRecord& record) {
  // Base bytes kept on either side of the span the anchors point at (1 MiB
  // of a full window): content between anchors may have moved a little
  // further than they show.
  const int64_t slack = window / 16;
  window = std::min(window, base_size);
  int64_t start = piece_offset + shifts.low - slack;
  int64_t end = piece_offset + piece_length + shifts.high + slack;
  if (shifts.known && end - start <= window) {
    start = std::clamp<int64_t>(start, 0, base_size);
    end = std::clamp<int64_t>(end, start, base_size);
  } else {
    start = std::clamp<int64_t>(piece_offset + shifts.common + piece_length / 2 - window / 2, 0,
                                base_size - window);
    end = start + window;
  }
  record.base_offset = static_cast<uint64_t>(start);
  record.base_length = static_cast<uint32_t>(end - start);
}

// One piece on its way: its bytes, its base range, and the frame made of
// them. Each job has its own compressor, so jobs run side by side.
struct Job {
  PieceRecord record;
  std::vector<char> piece;
  std::vector<char> window;
  std::vector<char> frame;
  ZSTD_CCtx* cctx = nullptr;
  std::string error;

  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() { ZSTD_freeCCtx(cctx); }

  void Compress() {
    error.clear();
    frame.resize(ZSTD_compressBound(piece.size()));
    if (!window.empty()) {
      const size_t rc = ZSTD_CCtx_refPrefix(cctx, window.data(), window.size());
      if (ZSTD_isError(rc)) {
        error = ZSTD_getErrorName(rc);
        return;
      }
    }
    const size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), piece.data(), piece.size());
    if (ZSTD_isError(n)) {
      error = ZSTD_getErrorName(n);
      return;
    }
    frame.resize(n);
    record.frame_length = static_cast<uint32_t>(n);
  }
};

Status SetUp(ZSTD_CCtx* cctx, const MakePatchOptions& options) {
  const std::pair<ZSTD_cParameter, int> params[] = {
      {ZSTD_c_compressionLevel, options.level},
      {ZSTD_c_windowLog, patch::kMaxWindowLog},
      {ZSTD_c_enableLongDistanceMatching, 1},
      {ZSTD_c_checksumFlag, 1},
  };
  for (const auto& [param, value] : params) {
    const size_t rc = ZSTD_CCtx_setParameter(cctx, param, value);
    if (ZSTD_isError(rc)) return Fail(Errorf("patch: zstd setting %d: %s", static_cast<int>(param), ZSTD_getErrorName(rc)));
  }
  return {};
}

}  // namespace

Status MakePatch(platform::File& base, platform::File& target, ByteSink& out,
                 const MakePatchOptions& options, const PatchProgress& progress) {
  if (options.piece_size == 0 || options.piece_size > patch::kMaxPiece ||
      options.base_window > patch::kMaxBaseWindow) {
    return Fail("patch: piece size or base window beyond the reader's bounds");
  }
  TRY_ASSIGN(const int64_t base_size, base.Size());
  TRY_ASSIGN(const int64_t target_size, target.Size());
  TRY(out.Write(patch::EncodeHeader({static_cast<uint64_t>(base_size), static_cast<uint64_t>(target_size)})));
  TRY_ASSIGN(const AnchorIndex index, IndexBase(base, base_size));

  // Pieces are compressed side by side, one per thread, rather than with
  // zstd's own workers: those split a frame into jobs, and only the first
  // job sees the reference prefix.
  const size_t parallel = static_cast<size_t>(std::max(1, options.threads));
  std::vector<Job> jobs(parallel);
  for (Job& job : jobs) {
    job.cctx = ZSTD_createCCtx();
    if (job.cctx == nullptr) return Fail("patch: cannot create the compressor");
    TRY(SetUp(job.cctx, options));
  }

  TRY(target.Seek(0));
  AnchorScanner scanner(index.mask_bits());
  std::vector<Anchor> found;
  int64_t done = 0;
  int64_t shift = 0;
  while (done < target_size) {
    size_t batch = 0;
    for (int64_t offset = done; batch < parallel && offset < target_size; ++batch) {
      Job& job = jobs[batch];
      const int64_t length = std::min<int64_t>(options.piece_size, target_size - offset);
      job.piece.resize(static_cast<size_t>(length));
      TRY(ReadExactly(target, job.piece));
      found.clear();
      scanner.Scan(std::string_view(job.piece.data(), job.piece.size()), found);
      // A piece with no known anchor (new content, or too short to have
      // any) keeps the previous piece's shift: after an insertion or a
      // deletion, that is where the following content continues.
      const patch::PieceShifts shifts = FindShifts(index, found, shift);
      shift = shifts.common;
      job.record = {};
      job.record.output_length = static_cast<uint32_t>(length);
      ChooseBaseRange(offset, length, shifts, base_size, options.base_window, job.record);
      job.window.resize(job.record.base_length);
      TRY(base.Seek(static_cast<int64_t>(job.record.base_offset)));
      TRY(ReadExactly(base, job.window));
      offset += length;
    }
    if (batch == 1) {
      jobs[0].Compress();
    } else {
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < batch; ++i) threads.emplace_back([&job = jobs[i]] { job.Compress(); });
    }
    for (size_t i = 0; i < batch; ++i) {
      Job& job = jobs[i];
      if (!job.error.empty()) return Fail(Errorf("patch: compressing: %s", job.error));
      TRY(out.Write(patch::EncodePieceRecord(job.record)));
      TRY(out.Write(std::string_view(job.frame.data(), job.frame.size())));
      done += job.record.output_length;
      if (progress) progress(done, target_size);
    }
  }
  return {};
}

}  // namespace kvt
