// The launch-token account: when an authentication service is configured,
// launches ask it for a real one-time token with a development account read
// from a small JSON file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/session.h"

namespace kvt::cli {

struct Account {
  std::string username;
  std::string password;  // a secret: never printed, logged or put in an error
};

// Reads {"Username": ..., "Password": ...} (keys matched exactly, else
// without regard to case). Errors: "-auth-url needs -auth-account
// (development)" without a path, the read error, or "<path>: missing
// Username/Password" when the file is not JSON or either value is empty.
Result<Account> ReadAccount(std::string_view path);

// With an auth URL (flag, else configuration) sets the session's launch
// token function; without one does nothing and reads no file. Returns 0, or 2
// after printing "auth account: <error>".
int SetUpAccount(Session& s);

}  // namespace kvt::cli
