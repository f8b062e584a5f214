/*
 * Converts the patch header and the piece records between structs and fixed-width little-endian
 * bytes. Encoding writes the fields as given, while decoding does the refusing: it checks the
 * length before it touches a field, then holds the values against the bounds. A reader decodes the
 * header once and passes it, with its running output count, to the decoding of each record.
 */
#include "patch/patch_format.h"

#include <zstd.h>

#include <algorithm>

#include "base/format.h"

namespace kvt::patch {
namespace {

// Only the low bytes are kept, lowest first: 0x1234 in 2 bytes becomes 34 12, whatever the host's
// byte order.
void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t GetLe(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    // The step through unsigned char matters where char is signed: 0xff would otherwise widen with
    // its sign and set every higher bit of v. The index is not checked here, so callers check the
    // length first.
    v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  }
  return v;
}

}  // namespace

std::string EncodeHeader(const PatchHeader& header) {
  std::string out(kMagic);
  PutLe(out, kVersion, 4);
  PutLe(out, 0, 4);
  PutLe(out, header.base_size, 8);
  PutLe(out, header.target_size, 8);
  return out;
}

Result<PatchHeader> DecodeHeader(std::string_view bytes) {
  if (bytes.size() != kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) {
    return Fail("patch: not a patch (no KVTPATCH header)");
  }
  const uint64_t version = GetLe(bytes, 8, 4);
  if (version != kVersion) return Fail(Errorf("patch: unknown version %d", version));
  if (GetLe(bytes, 12, 4) != 0) return Fail("patch: reserved header field is not zero");
  PatchHeader header;
  header.base_size = GetLe(bytes, 16, 8);
  header.target_size = GetLe(bytes, 24, 8);
  // Sizes that no file has keep every later sum far from overflowing.
  constexpr uint64_t kMaxFileSize = uint64_t{1} << 62;
  if (header.base_size > kMaxFileSize || header.target_size > kMaxFileSize) {
    return Fail("patch: file size in the header out of range");
  }
  return header;
}

uint64_t WorkingBytes(const PatchHeader& header) {
  return std::min<uint64_t>(header.base_size, kMaxBaseWindow) + std::min<uint64_t>(header.target_size, kMaxPiece);
}

std::string EncodePieceRecord(const PieceRecord& record) {
  std::string out;
  PutLe(out, record.base_offset, 8);
  PutLe(out, record.base_length, 4);
  PutLe(out, record.output_length, 4);
  PutLe(out, record.frame_length, 4);
  return out;
}

Result<PieceRecord> DecodePieceRecord(std::string_view bytes, const PatchHeader& header,
                                      uint64_t output_done) {
  if (bytes.size() != kPieceRecordSize) return Fail("patch: truncated piece record");
  PieceRecord r;
  r.base_offset = GetLe(bytes, 0, 8);
  r.base_length = static_cast<uint32_t>(GetLe(bytes, 8, 4));
  r.output_length = static_cast<uint32_t>(GetLe(bytes, 12, 4));
  r.frame_length = static_cast<uint32_t>(GetLe(bytes, 16, 4));
  if (r.base_length > kMaxBaseWindow) return Fail("patch: base range longer than the bound");
  // Written as subtractions so that no sum can wrap around.
  if (r.base_offset > header.base_size || r.base_length > header.base_size - r.base_offset) {
    return Fail("patch: base range outside the base");
  }
  if (r.output_length == 0 || r.output_length > kMaxPiece) {
    return Fail(Errorf("patch: piece output length %d out of range", r.output_length));
  }
  // The first test keeps the subtraction from wrapping. With 100 bytes promised and 90 done, a
  // piece of 11 is refused.
  if (output_done > header.target_size || r.output_length > header.target_size - output_done) {
    return Fail("patch: pieces produce more than the new file's size");
  }
  // output_length is already bounded here, so this also limits the frame, to 8 MiB plus 32 KiB at
  // most.
  if (r.frame_length == 0 || r.frame_length > ZSTD_compressBound(r.output_length)) {
    return Fail(Errorf("patch: frame length %d out of range", r.frame_length));
  }
  return r;
}

}  // namespace kvt::patch
