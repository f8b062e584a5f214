#include "base/json_read.h"

#include <limits>

#include "base/format.h"
#include "base/utf8.h"

namespace kvt {
namespace {

// Folds one character for key matching: ASCII letters to lower case, and the
// two non-ASCII characters whose simple case folding reaches an ASCII
// letter (LATIN SMALL LETTER LONG S, KELVIN SIGN).
char32_t FoldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  if (r == 0x017F) return 's';
  if (r == 0x212A) return 'k';
  return r;
}

Error TypeError(std::string_view name, std::string_view want) {
  return Errorf("json: cannot read member %q as %s", name, want);
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view text) {
  // The library reports bad input by throwing; catching it here turns it into an ordinary error
  // result.
  try {
    return JsonValue::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

bool KeyMatches(std::string_view key, std::string_view name) {
  if (key == name) return true;
  while (!key.empty() && !name.empty()) {
    const DecodedRune a = DecodeRune(key);
    const DecodedRune b = DecodeRune(name);
    if (a.valid != b.valid) return false;
    // Bytes that are not valid UTF-8 have no case to fold, so they must be equal as they stand.
    if (!a.valid) {
      if (key[0] != name[0]) return false;
    } else if (FoldRune(a.rune) != FoldRune(b.rune)) {
      return false;
    }
    // Each side advances by its own width, because characters that fold alike can differ in
    // length: U+017F takes two bytes and the s it matches takes one.
    key.remove_prefix(a.width);
    name.remove_prefix(b.width);
  }
  return key.empty() && name.empty();
}

const JsonValue* FindMember(const JsonValue& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& [key, value] : obj.items()) {
    // The loop runs on after a match, so a later key replaces an earlier one even if the earlier
    // was exact. The pointer leads into obj and is good only while obj stays unchanged.
    if (KeyMatches(key, name)) found = &value;
  }
  return found;
}

Status ReadField(const JsonValue& obj, std::string_view name, std::string& out) {
  const JsonValue* v = FindMember(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail(TypeError(name, "text"));
  out = v->get<std::string>();
  return {};
}

Status ReadField(const JsonValue& obj, std::string_view name, uint32_t& out) {
  const JsonValue* v = FindMember(obj, name);
  if (v == nullptr || v->is_null()) return {};
  // The library keeps signed and unsigned integers apart, so a signed value is accepted once it is
  // known not to be negative. A number written as 1e2 is held as floating point and refused.
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
    const uint64_t u = v->get<uint64_t>();
    if (u <= std::numeric_limits<uint32_t>::max()) {
      out = static_cast<uint32_t>(u);
      return {};
    }
  }
  return Fail(TypeError(name, "an unsigned 32-bit integer"));
}

Status ReadField(const JsonValue& obj, std::string_view name, int64_t& out) {
  const JsonValue* v = FindMember(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  // Compared as unsigned before the cast: 9223372036854775807 passes, and one more falls through
  // to the error.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return Fail(TypeError(name, "an integer"));
}

Status ReadField(const JsonValue& obj, std::string_view name, std::vector<std::string>& out) {
  const JsonValue* v = FindMember(obj, name);
  if (v == nullptr || v->is_null()) return {};
  std::vector<std::string> texts;
  if (v->is_array()) {
    for (const JsonValue& item : *v) {
      if (!item.is_string()) break;
      texts.push_back(item.get<std::string>());
    }
  }
  if (!v->is_array() || texts.size() != v->size())
    return Fail(TypeError(name, "an array of texts"));
  out = std::move(texts);
  return {};
}

Status ReadField(const JsonValue& obj, std::string_view name, bool& out) {
  const JsonValue* v = FindMember(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return Fail(TypeError(name, "a boolean"));
  out = v->get<bool>();
  return {};
}

}  // namespace kvt
