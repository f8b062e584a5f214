// LaunchTokenFunc: where a launch gets its one-time launch token from, for a
// device id. The authentication service gives real ones (auth_token.h);
// without one, launches carry a random placeholder.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kvt {

using LaunchTokenFunc = std::function<Result<std::string>(const Context&, const std::string&)>;

}  // namespace kvt
