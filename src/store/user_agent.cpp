/*
 * Builds the User-Agent text and rejects one that would break its header line.
 */
#include "store/user_agent.h"

#include "base/format.h"

#ifndef BOOTSTRAP_VERSION_LABEL
#error "BOOTSTRAP_VERSION_LABEL must be defined by the build"
#endif

namespace kvt {

std::string UserAgent(std::string_view program) {
  return std::string(program) + "/" + BOOTSTRAP_VERSION_LABEL;
}

Status CheckUserAgent(std::string_view agent) {
  // The length 3 keeps the zero byte in the set, where a C string would end.
  if (agent.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Fail(Errorf("http client: invalid User-Agent %q", agent));
  }
  return {};
}

}  // namespace kvt
