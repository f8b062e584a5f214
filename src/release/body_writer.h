// BodyWriter: builds a metadata body (or envelope) from the same primitives
// that BodyReader reads: little-endian u8/u16/u32/u64, raw h32 and
// u16-counted str.
// A value that the encoding cannot hold (a text over 65,535 bytes, a count
// above its field) records an error that sticks; Finish reports it. Used by
// the Bytes() writers of the records; a BodyWriter belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "release/bytes32.h"
#include "release/header.h"
#include "release/role.h"

namespace kvt {

class BodyWriter {
 public:
  void U8(uint8_t v);
  void U16(uint16_t v);
  void U32(uint32_t v);
  void U64(uint64_t v);
  void H32(const Bytes32& v);
  void Str(std::string_view s);
  void Raw(std::string_view bytes);
  // The 14-byte body header: spec version 1, role, version, expires.
  void WriteHeader(Role role, const Header& h);

  // Writes n as a count field of `bytes` bytes (1, 2 or 4), or records an
  // error naming `what` when n does not fit in it or exceeds max.
  void Count(size_t n, int bytes, uint64_t max, std::string_view what);

  // The bytes written, or the first error recorded.
  Result<std::string> Finish() &&;

 private:
  void Put(uint64_t v, int bytes);
  std::string out_;
  std::optional<Error> err_;
};

}  // namespace kvt
