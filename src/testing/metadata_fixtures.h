// Keys, roots and signed files for the tests of signed release metadata.
// Deterministic: the same call always gives the same bytes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "release/bytes32.h"
#include "release/engine.h"
#include "release/role.h"
#include "release/root.h"
#include "release/signer.h"
#include "testing/result.h"

namespace kvt::test {

// A signing key whose seed is 32 bytes of value n.
SigningKey TestKey(uint8_t n);

// 32 bytes of value v.
Bytes32 Fill32(uint8_t v);

struct RoleGrant {
  Role role;
  uint8_t threshold;
  std::vector<SigningKey> keys;
};

// A root listing the public keys of every grant (each once, in order of first
// appearance) and one role entry per grant.
Root MakeRoot(uint32_t version, int64_t expires, std::initializer_list<RoleGrant> grants);

// The file bytes of body signed by keys; fails the calling test on error.
std::string SignedFile(Role role, std::string body, const std::vector<SigningKey>& keys);

// An engine with one valid component of two files, one of them its entry.
Engine SampleEngine();

}  // namespace kvt::test
