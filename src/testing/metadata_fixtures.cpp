/*
 * Builds keys, digests, roots, signed files and a sample engine from fixed values, so that tests
 * get the same metadata on every run. Keys from TestKey go into MakeRoot's grants and into
 * SignedFile, which is how a signature comes to match a role.
 */
#include "testing/metadata_fixtures.h"

#include <algorithm>

namespace kvt::test {

SigningKey TestKey(uint8_t n) {
  Ed25519Seed seed;
  // The seed is n repeated, so the same n gives the same key pair.
  seed.fill(n);
  return Must(SigningKey::FromSeed(seed));
}

Bytes32 Fill32(uint8_t v) {
  Bytes32 b;
  b.fill(v);
  return b;
}

Root MakeRoot(uint32_t version, int64_t expires, std::initializer_list<RoleGrant> grants) {
  Root root;
  root.version = version;
  root.expires = expires;
  for (const RoleGrant& g : grants) {
    RoleKeys keys;
    keys.threshold = g.threshold;
    for (const SigningKey& k : g.keys) {
      // A key granted to two roles is listed once in the root, while each role still records its
      // id.
      if (std::find(root.keys.begin(), root.keys.end(), k.public_key) == root.keys.end()) {
        root.keys.push_back(k.public_key);
      }
      keys.key_ids.push_back(k.key_id);
    }
    root.roles[g.role] = std::move(keys);
  }
  return root;
}

std::string SignedFile(Role role, std::string body, const std::vector<SigningKey>& keys) {
  const Signed s = Must(SignEnvelope(role, std::move(body), keys));
  return Must(s.Bytes());
}

Engine SampleEngine() {
  Engine e;
  e.version = 7;
  e.expires = 2'000'000'000;
  e.build_id = "build-1234";
  e.channel = "stable";
  Component c;
  c.name = "player-windows-amd64";
  c.entry = "bin/app.exe";
  c.files.push_back(
      EngineFile{"bin/app.exe", 1000, Fill32(1), kCodecDeflate, 400, Fill32(2), true});
  // Stored as it is, so both sizes are 5 and both digests equal, unlike the deflated file above
  // with 1000 and 400.
  c.files.push_back(EngineFile{"data/pak0.bin", 5, Fill32(3), kCodecStored, 5, Fill32(3), false});
  e.components.push_back(std::move(c));
  return e;
}

}  // namespace kvt::test
