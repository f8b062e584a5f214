/*
 * Writes a patch index as JSON, reads one back, and builds the store paths of patches and indexes.
 * ParsePatchIndex stops at the first problem and returns an error instead of a partial index. The
 * map keeps patches sorted by pair, so Text gives the same output whatever order they were added
 * in.
 */
#include "release/patch_index.h"

#include "base/format.h"
#include "base/hex.h"
#include "base/json_read.h"
#include "base/json_writer.h"

namespace kvt {
namespace {

// The error names just the member; ParsePatchIndex puts the place in front, as in "patch index:
// entry 0: from: not 64 hex digits".
Result<Bytes32> HashMember(const JsonValue& entry, std::string_view name) {
  std::string text;
  TRY(ReadField(entry, name, text));
  Bytes32 out{};
  if (!ParseHex(text, out)) return Fail(Errorf("%s: not 64 hex digits", name));
  return out;
}

}  // namespace

// The pointer leads into the map, so it holds only while the index and that entry exist.
const PatchFile* PatchIndex::Find(const Bytes32& from, const Bytes32& to) const {
  const auto it = patches.find({from, to});
  return it == patches.end() ? nullptr : &it->second;
}

std::string PatchIndex::Text() const {
  // Written by hand around the writer so that each patch gets a line of
  // its own: an operator can read and diff the file.
  std::string out = Sprintf("{\"engineVersion\": %d,\n \"patches\": [", engine_version);
  bool first = true;
  for (const auto& [pair, file] : patches) {
    JsonWriter w;
    w.BeginObject()
        .Member("from", Hex(pair.first))
        .Member("to", Hex(pair.second))
        .Member("size", file.size)
        .Member("sha256", Hex(file.sha256))
        .EndObject();
    // The comma goes before an entry, not after it, so none trails the last one.
    out += first ? "\n  " : ",\n  ";
    out += w.str();
    first = false;
  }
  out += first ? "]}\n" : "\n ]}\n";
  return out;
}

Result<PatchIndex> ParsePatchIndex(std::string_view text) {
  TRY_ASSIGN(const JsonValue doc, ParseJson(text));
  if (!doc.is_object()) return Fail("patch index: not a JSON object");
  PatchIndex index;
  if (Status st = ReadField(doc, "engineVersion", index.engine_version); !st) {
    return Fail(Wrap("patch index", st.error()));
  }
  const JsonValue* list = FindMember(doc, "patches");
  // A missing or null list means an index without patches, not an error.
  if (list == nullptr || list->is_null()) return index;
  if (!list->is_array()) return Fail("patch index: patches: not a list");
  for (size_t i = 0; i < list->size(); ++i) {
    const JsonValue& entry = (*list)[i];
    const auto where = [i](const Error& e) { return Wrap(Sprintf("patch index: entry %d", i), e); };
    if (!entry.is_object()) return Fail(where(Error("not an object")));
    auto from = HashMember(entry, "from");
    if (!from) return Fail(where(from.error()));
    auto to = HashMember(entry, "to");
    if (!to) return Fail(where(to.error()));
    auto sha = HashMember(entry, "sha256");
    if (!sha) return Fail(where(sha.error()));
    int64_t size = 0;
    if (Status st = ReadField(entry, "size", size); !st) return Fail(where(st.error()));
    // Read as signed so that a negative size is refused here and the cast below cannot change the
    // value.
    if (size <= 0) return Fail(where(Error("size: not a positive integer")));
    const PatchFile file{static_cast<uint64_t>(size), *sha};
    // emplace leaves an existing entry alone and returns false, so a repeated pair is caught even
    // when its size or hash differs.
    if (!index.patches.emplace(std::make_pair(*from, *to), file).second) {
      return Fail(where(Error("the same pair of files is listed twice")));
    }
  }
  return index;
}

std::string PatchPath(const Bytes32& from, const Bytes32& to) {
  const std::string f = Hex(from);
  return "patches/" + f.substr(0, 2) + "/" + f + "-" + Hex(to);
}

std::string PatchIndexPath(uint32_t engine_version) {
  return Sprintf("patches/index/%d.json", engine_version);
}

}  // namespace kvt
