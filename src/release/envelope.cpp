/*
 * Converts between the bytes of a metadata file and a Signed record. ParseSigned checks the total
 * size and the fixed leading fields, then the body length and signature count, and copies nothing
 * until the data is exactly as long as these demand. Signed::Bytes writes the same layout and
 * applies the same size limit.
 */
#include "release/envelope.h"

#include <cstring>

#include "base/format.h"
#include "release/body_writer.h"

namespace kvt {
namespace {

// 4 bytes of magic, 1 of format version, 1 of role, 2 reserved and 4 of body length.
constexpr size_t kBodyOffset = 12;

// Each byte passes through uint8_t because char may be signed: 0xff would otherwise widen to
// 0xffffffff and overwrite the higher bytes. The bytes 01 02 00 00 give 513.
uint32_t LoadU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

}  // namespace

Result<Signed> ParseSigned(std::string_view data, Role role) {
  if (data.size() < kMinMetadataSize || data.size() > kMaxMetadataSize) {
    return Fail(SecErr(Failure::kBadFormat, "metadata size %d", data.size()));
  }
  if (data.substr(0, 4) != kEnvelopeMagic) return Fail(SecErr(Failure::kBadFormat, "magic"));
  const auto format = static_cast<uint8_t>(data[4]);
  if (format != kEnvelopeFormatVersion) {
    return Fail(SecErr(Failure::kBadFormat, "format version %d", format));
  }
  const auto found = static_cast<Role>(static_cast<uint8_t>(data[5]));
  if (found != role) {
    return Fail(SecErr(Failure::kBadFormat, "expected %s metadata, got %s", RoleString(role),
                       RoleString(found)));
  }
  // Bytes 6 and 7 are reserved and deliberately not looked at.
  // Lengths are compared in 64 bits: L may be close to 2^32.
  const uint64_t body_len = LoadU32(data.data() + 8);
  if (data.size() < kMinMetadataSize + body_len) {
    return Fail(SecErr(Failure::kBadFormat, "body length"));
  }
  // The check above leaves at least one byte after the body, so this index is in range. With L = 3
  // the count lies at offset 15.
  const size_t count_at = kBodyOffset + body_len;
  const auto sig_count = static_cast<uint8_t>(data[count_at]);
  // Requiring equality also keeps the copy loop below inside data.
  if (data.size() != kMinMetadataSize + body_len + kSignatureEntrySize * sig_count) {
    return Fail(SecErr(Failure::kBadFormat, "signature block"));
  }

  Signed s;
  s.role = role;
  s.body.assign(data.substr(kBodyOffset, body_len));
  s.sigs.reserve(sig_count);
  const char* p = data.data() + count_at + 1;
  for (unsigned i = 0; i < sig_count; ++i, p += kSignatureEntrySize) {
    Signature sig;
    std::memcpy(sig.key_id.data(), p, sig.key_id.size());
    std::memcpy(sig.sig.data(), p + sig.key_id.size(), sig.sig.size());
    s.sigs.push_back(sig);
  }
  return s;
}

Result<std::string> Signed::Bytes() const {
  const uint64_t total =
      kMinMetadataSize + uint64_t{body.size()} + kSignatureEntrySize * uint64_t{sigs.size()};
  // Checked before writing, which also ensures that the body size fits the u32 field below.
  if (total > kMaxMetadataSize) {
    return Fail(Errorf("metadata file of %d bytes is larger than %d", total, kMaxMetadataSize));
  }
  BodyWriter w;
  w.Raw(kEnvelopeMagic);
  w.U8(kEnvelopeFormatVersion);
  w.U8(static_cast<uint8_t>(role));
  w.U16(0);
  w.U32(static_cast<uint32_t>(body.size()));
  w.Raw(body);
  w.Count(sigs.size(), 1, 255, "signatures");
  for (const Signature& sig : sigs) {
    w.H32(sig.key_id);
    w.Raw(std::string_view(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size()));
  }
  return std::move(w).Finish();
}

}  // namespace kvt
