// BodyReader: the read cursor over one metadata body that every body parser
// uses. Errors stick: after the first failure every later read yields its
// zero value without advancing, so a parser reads all its fields and tests
// once, at End. All integers are little-endian. A BodyReader belongs to one
// parse; it does not own the body, which must outlive it.
//
// Every error recorded here is a security failure of kind BadFormat:
//   "truncated metadata body"          a read past the end of the body
//   "unknown metadata spec version"    ReadHeader: spec byte is not 1
//   "metadata body role mismatch"      ReadHeader: role byte differs
//   "trailing bytes in metadata body"  End: unread bytes remain
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "release/bytes32.h"
#include "release/header.h"
#include "release/role.h"

namespace kvt {

class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : body_(body) {}

  // True when no error is recorded, n >= 0 and n unread bytes remain;
  // otherwise records "truncated metadata body" (unless an error is already
  // recorded) and returns false.
  bool Need(int64_t n);

  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  Bytes32 H32();
  // A u16 byte count, then that many bytes, used unchanged (no encoding test).
  std::string Str();

  // Reads the 14-byte body header and checks its spec version and role. The
  // values are returned even after an error (as zeros where unread).
  Header ReadHeader(Role role);

  // Records err unless an error is already recorded; for content rules that
  // stick like read errors.
  void Record(Error err);

  // True while no error is recorded.
  bool ok() const { return !err_.has_value(); }

  // The bytes not read yet.
  size_t Remaining() const { return body_.size() - off_; }

  // Records "trailing bytes in metadata body" when no error is recorded and
  // bytes remain; returns the recorded error, if any.
  Status End();

 private:
  std::string_view body_;
  size_t off_ = 0;
  std::optional<Error> err_;
};

}  // namespace kvt
