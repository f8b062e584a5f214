// Root: the body of a root metadata file (role 1): the public keys of the
// store and, for each role, which of them may sign and how many must.
// Root bodies vouch for every other file through RequireThreshold
// (signatures.h). Records are plain values, not changed after parsing, and
// may be read from any thread.
//
// Body layout after the 14-byte header (role 1):
//   u8 K, then K h32 public keys
//   u8 R, then R role entries: u8 role, u8 threshold, u8 C, then C h32 key ids
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/bytes32.h"
#include "release/header.h"
#include "release/role.h"

namespace kvt {

// The keys of one role in a root.
struct RoleKeys {
  uint8_t threshold = 0;         // distinct keys that must sign; >= 1 once parsed
  std::vector<Bytes32> key_ids;  // body order; duplicates are harmless

  // True when key_id is among key_ids.
  bool Authorizes(const Bytes32& key_id) const;

  // Whether a root rotated this role's keys: equal when the thresholds are
  // equal, the key id lists have the same length and every key id of this
  // list is among other's. A role a root does not define compares as
  // RoleKeys{} (threshold 0, no key ids).
  bool Equal(const RoleKeys& other) const;

  bool operator==(const RoleKeys&) const = default;
};

struct Root : Header {
  std::vector<Bytes32> keys;       // Ed25519 public keys, body order
  std::map<Role, RoleKeys> roles;  // a role may be absent

  // The first key, in list order, whose KeyID is key_id.
  std::optional<Bytes32> FindKey(const Bytes32& key_id) const;

  // The body in the form ParseRoot reads; role entries in ascending role
  // number. Fails when more than 255 keys, roles or key ids would be written.
  Result<std::string> Bytes() const;

  bool operator==(const Root&) const = default;
};

// Parses a root body. Besides the reader's BadFormat errors (reader.h):
//   "role threshold must be at least 1"   a role entry with threshold 0
// A later entry for the same role replaces an earlier one.
Result<Root> ParseRoot(std::string_view body);

}  // namespace kvt
