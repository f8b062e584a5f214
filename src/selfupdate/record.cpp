/*
 * Carries what is known of a staged bootstrapper from the run that stages it to the next start, as
 * a small JSON file. The writing side takes hash and size from the signed entry, not from the file
 * on disk, and the parser must know the same three member names.
 */
#include "selfupdate/record.h"

#include <limits>

#include "base/format.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "release/content_address.h"
#include "platform/write_atomic.h"
#include "selfupdate/layout.h"

namespace kvt {
namespace {

// The base readers stop at 32 bits for unsigned members; a size needs 64.
Status ReadUint64(const JsonValue& obj, std::string_view name, uint64_t& out) {
  const JsonValue* v = FindMember(obj, name);
  // Leaves out untouched, so a missing size stays 0.
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
    out = v->get<uint64_t>();
    return {};
  }
  return Fail(Errorf("json: cannot read member %q as %s", name, "an unsigned 64-bit integer"));
}

}  // namespace

std::string SelfUpdateJSON(const SelfUpdateRecord& rec) {
  JsonWriter w;
  w.BeginObject().Member("hash", rec.hash).Member("size", rec.size).Member("version", rec.version).EndObject();
  return w.str();
}

Result<SelfUpdateRecord> ParseSelfUpdateRecord(std::string_view text) {
  TRY_ASSIGN(const JsonValue doc, ParseJson(text));
  SelfUpdateRecord rec;
  // A lone null gives an empty record; its empty hash equals no 64-digit digest, so applying then
  // discards the staged file.
  if (doc.is_null()) return rec;
  if (!doc.is_object()) return Fail("json: the record is not an object");
  TRY(ReadField(doc, "hash", rec.hash));
  TRY(ReadUint64(doc, "size", rec.size));
  TRY(ReadField(doc, "version", rec.version));
  return rec;
}

Status RecordSelfUpdate(platform::FileSystem& fs, const InstallLayout& layout, const EngineFile& f,
                        uint32_t version) {
  const SelfUpdateRecord rec{.hash = Hex(f.hash), .size = f.size, .version = version};
  return platform::WriteAtomic(fs, layout.SelfUpdateFile(), SelfUpdateJSON(rec));
}

}  // namespace kvt
