/*
 * Appends the fields to one growing string, with integers passing through Put, low byte first. A
 * value that does not fit records an error and is left out, while later writes still append. The
 * output therefore counts only when taken through Finish, which returns the error in preference to
 * the bytes.
 */
#include "release/body_writer.h"

#include <algorithm>
#include <limits>

#include "base/format.h"

namespace kvt {

void BodyWriter::Put(uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
}

void BodyWriter::U8(uint8_t v) { Put(v, 1); }
void BodyWriter::U16(uint16_t v) { Put(v, 2); }
void BodyWriter::U32(uint32_t v) { Put(v, 4); }
void BodyWriter::U64(uint64_t v) { Put(v, 8); }

void BodyWriter::H32(const Bytes32& v) {
  out_.append(reinterpret_cast<const char*>(v.data()), v.size());
}

void BodyWriter::Str(std::string_view s) {
  if (s.size() > std::numeric_limits<uint16_t>::max()) {
    if (!err_) err_ = Errorf("text field of %d bytes is longer than 65535", s.size());
    return;
  }
  U16(static_cast<uint16_t>(s.size()));
  out_.append(s);
}

void BodyWriter::Raw(std::string_view bytes) { out_.append(bytes); }

void BodyWriter::WriteHeader(Role role, const Header& h) {
  U8(kMetadataSpecVersion);
  U8(static_cast<uint8_t>(role));
  U32(h.version);
  U64(static_cast<uint64_t>(h.expires));
}

void BodyWriter::Count(size_t n, int bytes, uint64_t max, std::string_view what) {
  // The field holds up to 2^(8 * bytes) - 1: 255 for one byte, 65535 for two. Eight bytes need
  // their own case because shifting a 64-bit value by 64 is undefined.
  const uint64_t field_max =
      bytes >= 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (8 * bytes)) - 1;
  if (n > field_max || n > max) {
    if (!err_) err_ = Errorf("%s: %d is more than %d", what, n, std::min(field_max, max));
    return;
  }
  Put(n, bytes);
}

Result<std::string> BodyWriter::Finish() && {
  if (err_) return Fail(std::move(*err_));
  return std::move(out_);
}

}  // namespace kvt
