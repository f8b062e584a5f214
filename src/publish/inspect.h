// inspect: any metadata file as readable JSON, for release engineers
// checking what a store serves. Pure; no signature is verified here.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt::publish {

// The file's role (taken from its envelope), version, expiry as a date and
// in seconds, size and SHA-256, the key ids of its signatures, and its body:
// a root's keys and role key sets, a timestamp's or snapshot's pin, or the
// engine targets' components and files. Indented JSON ending in a newline.
// Fails with the parser's BadFormat error for a malformed file.
Result<std::string> InspectJson(std::string_view file);

}  // namespace kvt::publish
