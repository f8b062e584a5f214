// Reading JSON records: parse a document, then read each field of a record by
// its key. A key matches a field exactly or, failing that, without regard to
// letter case; members with other keys are ignored. A member that is absent or
// null leaves the field as it was; one of the wrong type is an error for that
// field only, so a caller can keep the fields that did decode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kvt {

using JsonValue = nlohmann::ordered_json;

// Parses a whole document; trailing text other than white space is an error.
Result<JsonValue> ParseJson(std::string_view text);

// The member of obj whose key matches name (the last one when several do),
// or nullptr. obj must be an object.
const JsonValue* FindMember(const JsonValue& obj, std::string_view name);

// True when a and b are equal under the key-matching rule's case folding.
bool KeyMatches(std::string_view key, std::string_view name);

// Field readers. Each returns an error when the member exists, is not null,
// and is not of the field's type or range; out is then unchanged.
Status ReadField(const JsonValue& obj, std::string_view name, std::string& out);
Status ReadField(const JsonValue& obj, std::string_view name, uint32_t& out);
Status ReadField(const JsonValue& obj, std::string_view name, int64_t& out);
Status ReadField(const JsonValue& obj, std::string_view name, bool& out);
// An array of texts; an array with any member that is not text is an error.
Status ReadField(const JsonValue& obj, std::string_view name, std::vector<std::string>& out);

}  // namespace kvt
