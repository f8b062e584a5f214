// The layout of a patch file, shared by the maker and the reader: the
// header, the record before each frame, and the fixed bounds that keep a
// reader's memory small whatever the patch says.
//
// A patch, all integers little-endian and fixed-width:
//
//   header (32 bytes)
//     magic        8 bytes  "KVTPATCH"
//     version      u32      1
//     reserved     u32      0
//     base_size    u64      size of the base the patch was made for
//     target_size  u64      size of the file the patch produces
//   then one piece per stretch of the new file, in order, until the pieces'
//   output lengths add up to target_size (none for an empty file):
//     base_offset    u64    start of the base range the frame refers to
//     base_length    u32    its length, at most kMaxBaseWindow
//     output_length  u32    bytes the frame produces, 1 to kMaxPiece
//     frame_length   u32    bytes of the frame that follows, at most
//                           ZSTD_compressBound(output_length)
//     frame          a single zstd frame, compressed with the base range as
//                    its reference prefix; its window is at most
//                    2^kMaxWindowLog bytes
//   and nothing after the last piece.
//
// Piece and window sizes: a piece of 8 MiB is long enough that the frame
// and record overheads vanish (a few dozen bytes per 8 MiB) and that an
// edit rarely sits across a piece boundary, and short enough that the
// reader holds only one piece. The base range is up to 16 MiB: the base
// stretch that matches the piece plus 4 MiB on either side, so that
// insertions and deletions inside a piece (up to 4 MiB of shift) still
// find their base bytes. The reader holds one range and one piece: 24 MiB
// plus the decompressor's small state, whatever the size of the files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt::patch {

inline constexpr std::string_view kMagic = "KVTPATCH";
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kPieceRecordSize = 20;

inline constexpr uint32_t kMaxPiece = 8u << 20;
inline constexpr uint32_t kMaxBaseWindow = 16u << 20;
// A frame refers back over its base range and its own output: 24 MiB fits
// in a window of 2^25.
inline constexpr int kMaxWindowLog = 25;

struct PatchHeader {
  uint64_t base_size = 0;
  uint64_t target_size = 0;
};

struct PieceRecord {
  uint64_t base_offset = 0;
  uint32_t base_length = 0;
  uint32_t output_length = 0;
  uint32_t frame_length = 0;
};

std::string EncodeHeader(const PatchHeader& header);
// Checks the magic, version and reserved field; sizes are checked against
// the files by the reader.
Result<PatchHeader> DecodeHeader(std::string_view bytes);

// The most memory a reader of a patch with this header holds at once: one
// base range and one piece, neither longer than the bound nor than its file.
uint64_t WorkingBytes(const PatchHeader& header);

std::string EncodePieceRecord(const PieceRecord& record);
// Checks the record against the fixed bounds and the header: the base range
// inside the base, the output within the piece bound and what is left of
// the new file, the frame within the compressor's bound for that output.
Result<PieceRecord> DecodePieceRecord(std::string_view bytes, const PatchHeader& header,
                                      uint64_t output_done);

}  // namespace kvt::patch
