/*
 * Renders one metadata file as a JSON object, its members in a fixed order. InspectJson takes the
 * role from the envelope, has ParseSigned split the file into body and signatures, and passes one
 * JsonWriter down to WriteBody, which picks the body's parser by role. WriteHeader and WritePin
 * add members to whatever object is open, so they must be called between its BeginObject and
 * EndObject. A parse error at either level is returned in place of the text, so half-written JSON
 * never reaches the caller.
 */
#include "publish/inspect.h"

#include "base/json_writer.h"
#include "base/time_format.h"
#include "crypto/sha256.h"
#include "release/content_address.h"
#include "release/engine.h"
#include "release/envelope.h"
#include "release/file_ref.h"
#include "release/key_id.h"
#include "release/rollout.h"
#include "release/root.h"
#include "release/snapshot.h"
#include "release/timestamp.h"

namespace kvt::publish {
namespace {

void WriteHeader(JsonWriter& w, const Header& h) {
  w.Member("version", h.version);
  w.Member("expires", FormatUnixRFC3339(h.expires));
  w.Member("expiresUnix", h.expires);
}

// The pinned hash gets no member of its own; it shows only through the path derived from it.
void WritePin(JsonWriter& w, std::string_view key, const FileRef& ref) {
  w.Key(key).BeginObject();
  w.Member("path", MetaPath(ref.hash));
  w.Member("length", ref.length);
  w.Member("version", ref.version);
  w.EndObject();
}

// Each case parses the body before it writes anything from it, and relies on the caller to open
// and close the enclosing object.
Status WriteBody(JsonWriter& w, const Signed& s) {
  switch (s.role) {
    case Role::kRoot: {
      TRY_ASSIGN(const Root r, ParseRoot(s.body));
      WriteHeader(w, r);
      w.Key("keys").BeginArray();
      for (const Bytes32& k : r.keys) {
        // The id is computed from the key here, not read from the file, so it can be matched with
        // the keyIds listed under roles.
        w.BeginObject().Member("keyId", Hex(KeyID(k))).Member("publicKey", Hex(k)).EndObject();
      }
      w.EndArray();
      w.Key("roles").BeginObject();
      for (const auto& [role, keys] : r.roles) {
        w.Key(RoleString(role)).BeginObject();
        w.Member("threshold", static_cast<int>(keys.threshold));
        w.Key("keyIds").BeginArray();
        for (const Bytes32& id : keys.key_ids) w.String(Hex(id));
        w.EndArray().EndObject();
      }
      w.EndObject();
      return {};
    }
    case Role::kTimestamp: {
      TRY_ASSIGN(const Timestamp t, ParseTimestamp(s.body));
      WriteHeader(w, t);
      WritePin(w, "snapshot", t.snapshot);
      return {};
    }
    case Role::kSnapshot: {
      TRY_ASSIGN(const Snapshot t, ParseSnapshot(s.body));
      WriteHeader(w, t);
      WritePin(w, "engineTargets", t.targets);
      return {};
    }
    case Role::kEngineTargets: {
      TRY_ASSIGN(const Engine e, ParseEngine(s.body));
      WriteHeader(w, e);
      w.Member("buildId", e.build_id).Member("channel", e.channel);
      w.Key("components").BeginArray();
      for (const Component& c : e.components) {
        w.BeginObject().Member("name", c.name).Member("entry", c.entry);
        w.Key("files").BeginArray();
        for (const EngineFile& f : c.files) {
          w.BeginObject();
          w.Member("path", f.path).Member("size", uint64_t{f.size}).Member("sha256", Hex(f.hash));
          // Any codec other than kCodecDeflate is shown as stored. For a deflate file, size and
          // sha256 describe the decoded file, while object and objectSize describe what the store
          // holds.
          w.Member("codec", f.codec == kCodecDeflate ? "deflate" : "stored");
          w.Member("object", ObjectPath(f.object_hash))
              .Member("objectSize", uint64_t{f.object_size});
          w.Member("exec", f.exec);
          w.EndObject();
        }
        w.EndArray().EndObject();
      }
      w.EndArray();
      return {};
    }
    case Role::kRollout: {
      TRY_ASSIGN(const Rollout r, ParseRollout(s.body));
      WriteHeader(w, r);
      WritePin(w, "release", r.release);
      w.Member("share", ShareText(r.share)).Member("sharePpm", uint64_t{r.share});
      // Without a fallback the member is left out altogether, so a reader must test for its
      // presence.
      if (r.has_fallback()) WritePin(w, "fallback", r.fallback);
      return {};
    }
    default:
      // A role with no case here still yields valid output, with the length of its body in place
      // of the contents.
      w.Member("bodyLength", static_cast<uint64_t>(s.body.size()));
      return {};
  }
}

}  // namespace

// The role is the byte at index 5, so at least 6 bytes are needed; a shorter file is parsed as a
// root merely to get the parser's error. The cast through uint8_t keeps a byte of 0x80 or more
// from turning negative where char is signed.
Result<std::string> InspectJson(std::string_view file) {
  // The envelope names its own role; parse it for that role.
  const Role role =
      file.size() > 5 ? static_cast<Role>(static_cast<uint8_t>(file[5])) : Role::kRoot;
  TRY_ASSIGN(const Signed s, ParseSigned(file, role));
  JsonWriter w(2);
  w.BeginObject();
  w.Member("role", RoleString(role));
  w.Member("length", static_cast<uint64_t>(file.size()));
  // Length and hash cover the whole file as given, signatures included, not the body alone.
  w.Member("sha256", Hex(Sha256Sum(file)));
  TRY(WriteBody(w, s));
  w.Key("signatures").BeginArray();
  for (const Signature& sig : s.sigs) w.BeginObject().Member("keyId", Hex(sig.key_id)).EndObject();
  w.EndArray();
  w.EndObject();
  return w.str() + "\n";
}

}  // namespace kvt::publish
