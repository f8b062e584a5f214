/*
 * Converts a root between its bytes and a Root, and looks up its keys by id. ParseRoot does not
 * test every read: the reader keeps an error until End returns it, and the loops look at the
 * reader to stop early. Bytes likewise leaves errors to Finish.
 */
#include "release/root.h"

#include <algorithm>

#include "base/format.h"
#include "release/body_reader.h"
#include "release/body_writer.h"
#include "release/key_id.h"

namespace kvt {

bool RoleKeys::Authorizes(const Bytes32& key_id) const {
  return std::find(key_ids.begin(), key_ids.end(), key_id) != key_ids.end();
}

bool RoleKeys::Equal(const RoleKeys& other) const {
  // The order of the ids does not count: {a, b} equals {b, a} under the same threshold.
  if (threshold != other.threshold || key_ids.size() != other.key_ids.size()) return false;
  for (const Bytes32& id : key_ids) {
    if (!other.Authorizes(id)) return false;
  }
  return true;
}

std::optional<Bytes32> Root::FindKey(const Bytes32& key_id) const {
  for (const Bytes32& key : keys) {
    if (KeyID(key) == key_id) return key;
  }
  return std::nullopt;
}

Result<Root> ParseRoot(std::string_view body) {
  BodyReader r(body);
  Root root;
  static_cast<Header&>(root) = r.ReadHeader(Role::kRoot);

  const unsigned key_count = r.U8();
  // Need ends the loop when the body runs short, so a large count cannot add keys that are not
  // there.
  for (unsigned i = 0; i < key_count && r.Need(32); ++i) root.keys.push_back(r.H32());

  const unsigned role_count = r.U8();
  for (unsigned i = 0; i < role_count && r.ok(); ++i) {
    const auto role = static_cast<Role>(r.U8());
    RoleKeys keys;
    keys.threshold = r.U8();
    const unsigned id_count = r.U8();
    for (unsigned j = 0; j < id_count; ++j) keys.key_ids.push_back(r.H32());
    // Tested after the key ids, so a truncated entry reports truncation.
    if (keys.threshold == 0 && r.ok()) {
      r.Record(SecErr(Failure::kBadFormat, "role threshold must be at least 1"));
    }
    // Assignment, not emplace, lets a later entry win.
    root.roles[role] = std::move(keys);
  }
  TRY(r.End());
  return root;
}

Result<std::string> Root::Bytes() const {
  BodyWriter w;
  w.WriteHeader(Role::kRoot, *this);
  // A count takes one byte in the body, so 256 has to fail instead of wrapping to 0.
  w.Count(keys.size(), 1, 255, "root keys");
  for (const Bytes32& key : keys) w.H32(key);
  w.Count(roles.size(), 1, 255, "root roles");
  for (const auto& [role, role_keys] : roles) {
    w.U8(static_cast<uint8_t>(role));
    w.U8(role_keys.threshold);
    w.Count(role_keys.key_ids.size(), 1, 255, "role key ids");
    for (const Bytes32& id : role_keys.key_ids) w.H32(id);
  }
  return std::move(w).Finish();
}

}  // namespace kvt
