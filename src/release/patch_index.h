// PatchIndex: the list of binary patches a store offers towards one release,
// so that a client asks only for patches that exist. A patch turns a file
// of an earlier release (named by its SHA-256) into a file of this release
// (also named by its SHA-256); it lives at patches/<first two digits of the
// first hash>/<first hash>-<second hash>, and the index of engine targets
// version N at patches/index/<N>.json.
//
// Neither is signed, and neither needs to be: a patch only decides which
// bytes a client downloads, never what it installs. The client checks the
// patched file against the size and hash the signed engine targets pin,
// exactly as it checks a decoded object, and falls back to the whole object
// on any failure; it takes a patch only when the index lists it smaller
// than the object it replaces, and reads at most that many bytes of it.
// So the worst an index can do is cost a client a patch's bytes, less than
// the object. Signing it would tie making patches to the engine-targets
// keys, which are often kept offline, and rule out adding patches for a
// release later.
//
// The index is JSON:
//   {"engineVersion": 12,
//    "patches": [{"from": "<64 hex>", "to": "<64 hex>", "size": 1234,
//                 "sha256": "<64 hex>"}, ...]}
// "size" and "sha256" are the patch file's own, so a resumed download can be
// checked before it is applied. Unknown members are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "release/bytes32.h"

namespace kvt {

// The largest index a client reads (about 80,000 patches).
inline constexpr int64_t kMaxPatchIndexBytes = 16 << 20;

// A patch file as the index lists it.
struct PatchFile {
  uint64_t size = 0;
  Bytes32 sha256{};
  bool operator==(const PatchFile&) const = default;
};

struct PatchIndex {
  uint32_t engine_version = 0;
  // By (from, to): the file hash a patch starts from and the one it makes.
  std::map<std::pair<Bytes32, Bytes32>, PatchFile> patches;

  // The patch from one file to another, or nullptr.
  const PatchFile* Find(const Bytes32& from, const Bytes32& to) const;

  // The JSON text, entries in order of (from, to), one per line.
  std::string Text() const;
};

// Reads an index. Fails on text that is not such JSON, on a hash that is not
// 64 hex digits, on a size that is not a positive integer, and on a pair
// listed twice.
Result<PatchIndex> ParsePatchIndex(std::string_view text);

// "patches/" + the first two digits of Hex(from) + "/" + Hex(from) + "-" +
// Hex(to).
std::string PatchPath(const Bytes32& from, const Bytes32& to);

// "patches/index/<engine_version>.json".
std::string PatchIndexPath(uint32_t engine_version);

}  // namespace kvt
