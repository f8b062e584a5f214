// The signed envelope of every metadata file (".kvtm"), little-endian:
//
//   offset    size    field
//   0         4       magic "KVTM"
//   4         1       format version, 1
//   5         1       role
//   6         2       reserved: written as zero, ignored when read, not signed
//   8         4       body length L
//   12        L       body (root, timestamp, snapshot or engine targets)
//   12+L      1       signature count N
//   13+L      96*N    N signatures: 32-byte key id, then 64-byte Ed25519 signature
//
// A file is exactly 13 + L + 96*N bytes and 13 to 16 MiB long. Parsing
// checks the layout only; signatures are checked by RequireThreshold
// (signatures.h). Pure functions, safe from any thread; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/bytes32.h"
#include "release/role.h"

namespace kvt {

inline constexpr std::string_view kEnvelopeMagic = "KVTM";
inline constexpr uint8_t kEnvelopeFormatVersion = 1;
inline constexpr size_t kMinMetadataSize = 13;
inline constexpr size_t kMaxMetadataSize = 16 * 1024 * 1024;
inline constexpr size_t kSignatureEntrySize = 96;

struct Signature {
  Bytes32 key_id;               // KeyID (key_id.h) of the signing key
  std::array<uint8_t, 64> sig;  // Ed25519 over SigningMessage (signatures.h)

  bool operator==(const Signature&) const = default;
};

struct Signed {
  Role role = Role::kRoot;      // equals the role the caller asked for
  std::string body;             // a copy, independent of the parsed buffer
  std::vector<Signature> sigs;  // in file order; may be empty

  // The file form: magic, format version 1, role, two zero bytes, body
  // length, body, signature count and signatures in list order. Fails when
  // the result could not be parsed back: more than 255 signatures or a file
  // above 16 MiB.
  Result<std::string> Bytes() const;

  bool operator==(const Signed&) const = default;
};

// Parses an envelope that must carry role. Every failure is a BadFormat
// security error, checked in this order:
//   "metadata size %d"                  length below 13 or above 16 MiB
//   "magic"                             first four bytes are not "KVTM"
//   "format version %d"                 byte 4 is not 1
//   "expected %s metadata, got %s"      role byte differs (wanted, found)
//   "body length"                       L runs past the end of data
//   "signature block"                   data is not exactly 13 + L + 96*N bytes
Result<Signed> ParseSigned(std::string_view data, Role role);

}  // namespace kvt
