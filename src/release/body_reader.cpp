/*
 * Decodes a metadata body front to back through one offset that only moves forward. Each read
 * first asks Need whether enough bytes remain, and Need also refuses once an error is recorded,
 * which is what turns later reads into zeros. End has the last word, so a parser must call it
 * before relying on the fields.
 */
#include "release/body_reader.h"

#include <cstring>

#include "base/format.h"

namespace kvt {
namespace {

template <typename T>
T LoadLittleEndian(const char* p) {
  T v = 0;
  // Shifts make the result independent of the machine's byte order and of the alignment of p:
  // bytes 02 01 give 0x02 | 0x01 << 8 = 0x0102.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

}  // namespace

bool BodyReader::Need(int64_t n) {
  if (err_.has_value()) return false;
  // The subtraction cannot wrap because off_ never passes the size. With 10 bytes and off_ at 8, n
  // = 3 fails since 3 > 2.
  if (n < 0 || static_cast<uint64_t>(n) > body_.size() - off_) {
    err_ = SecErr(Failure::kBadFormat, "truncated metadata body");
    return false;
  }
  return true;
}

uint8_t BodyReader::U8() {
  if (!Need(1)) return 0;
  return static_cast<uint8_t>(body_[off_++]);
}

uint16_t BodyReader::U16() {
  if (!Need(2)) return 0;
  const auto v = LoadLittleEndian<uint16_t>(body_.data() + off_);
  off_ += 2;
  return v;
}

uint32_t BodyReader::U32() {
  if (!Need(4)) return 0;
  const auto v = LoadLittleEndian<uint32_t>(body_.data() + off_);
  off_ += 4;
  return v;
}

uint64_t BodyReader::U64() {
  if (!Need(8)) return 0;
  const auto v = LoadLittleEndian<uint64_t>(body_.data() + off_);
  off_ += 8;
  return v;
}

Bytes32 BodyReader::H32() {
  Bytes32 v{};
  if (!Need(32)) return v;
  std::memcpy(v.data(), body_.data() + off_, v.size());
  off_ += v.size();
  return v;
}

std::string BodyReader::Str() {
  if (!Need(2)) return {};
  const auto n = LoadLittleEndian<uint16_t>(body_.data() + off_);
  // The count was read without advancing, so this test covers count and text together. A count of
  // 5 with 2 text bytes left needs 7 of 4 bytes and fails, leaving off_ in front of the count.
  if (!Need(2 + static_cast<int64_t>(n))) return {};
  std::string s(body_.substr(off_ + 2, n));
  off_ += 2 + n;
  return s;
}

Header BodyReader::ReadHeader(Role role) {
  // Both checks come after their reads so that a body too short for the
  // header reports truncation, and the first bad byte is the one reported.
  if (U8() != kMetadataSpecVersion && ok()) {
    Record(SecErr(Failure::kBadFormat, "unknown metadata spec version"));
  }
  if (U8() != static_cast<uint8_t>(role) && ok()) {
    Record(SecErr(Failure::kBadFormat, "metadata body role mismatch"));
  }
  Header h;
  h.version = U32();
  h.expires = static_cast<int64_t>(U64());
  return h;
}

void BodyReader::Record(Error err) {
  if (!err_.has_value()) err_ = std::move(err);
}

Status BodyReader::End() {
  if (!err_.has_value() && off_ < body_.size()) {
    err_ = SecErr(Failure::kBadFormat, "trailing bytes in metadata body");
  }
  if (err_.has_value()) return Fail(*err_);
  return {};
}

}  // namespace kvt
