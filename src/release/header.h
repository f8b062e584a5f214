// Header: the first fields of every metadata body (root, timestamp, snapshot,
// engine targets), and the layout constants of the 14-byte body header:
//
//   offset 0  u8   metadata spec version, always 1
//   offset 1  u8   role, repeating the envelope's role
//   offset 2  u32  Version
//   offset 6  u64  Expires, read as signed
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvt {

inline constexpr uint8_t kMetadataSpecVersion = 1;
inline constexpr size_t kBodyHeaderSize = 14;

struct Header {
  // Version of this file within its role; the trust refresh refuses one below
  // the version it already trusts.
  uint32_t version = 0;
  // End of validity in seconds since 1970-01-01 UTC; valid while now < expires.
  int64_t expires = 0;

  bool operator==(const Header&) const = default;
};

}  // namespace kvt
