// The User-Agent text this build's programs send with every HTTP request:
// the program's name, a slash and the build's version label (the CMake cache
// variable BOOTSTRAP_VERSION_LABEL), so that whoever serves a store sees in
// its logs which program and release asked. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt {

// The names the two programs of this project send.
inline constexpr std::string_view kBootstrapAgentName = "kelvanto-bootstrap";
inline constexpr std::string_view kKvtstoreAgentName = "kvtstore";

// "<program>/<version label>", such as "kelvanto-bootstrap/stable-e7".
std::string UserAgent(std::string_view program);

// Fails with "http client: invalid User-Agent %q" when agent holds a line
// break or a zero byte, which would let it add header lines of its own.
Status CheckUserAgent(std::string_view agent);

}  // namespace kvt
