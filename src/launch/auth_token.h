// Launch tokens from the authentication service mirovex-auth: a log-in with
// the account and the device id gives a session token, which is exchanged
// for a one-time launch token. Both are JSON over HTTP(S) POST.
//
// The password and the tokens are secrets: no error text made here contains
// them, and nothing here prints or logs anything.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "launch/launch_token.h"
#include "store/http_client.h"

namespace kvt {

// The overall time-out of each request of a client made here: connecting,
// sending, waiting and reading the answer together.
inline constexpr std::chrono::seconds kAuthTimeout{10};

// The most bytes of an answer that are read; the rest is cut off before the
// answer is parsed.
inline constexpr size_t kMaxAuthAnswer = 64 * 1024;

// A token function for the service at base_url (its trailing slashes are
// reduced to one; the request paths are appended as text). client serves
// the requests; when absent, a client with the kAuthTimeout time-out and the
// bootstrapper's User-Agent (user_agent.h) is made here, and a failure to
// make it is what every call returns. Never fails.
//
// Each call logs in anew (no session is kept) and fails with:
//   "mirovex-auth <path>: HTTP <code> <answer trimmed>" for an answer other
//       than 200 (path "v1/auth/login" or "v1/auth/launch-token");
//   "mirovex-auth login: no session token";
//   "mirovex-auth: empty launch token";
//   "POST <url>: redirect from <origin> to <origin> refused: ..." when the
//       service redirects a request to another origin: the log-in's password
//       and the session token go to base_url's origin only (HTTPClient::Post);
//   the transport's own error (unreachable, time-out, cancelled: kCancelled),
//   or the JSON reader's, unwrapped.
LaunchTokenFunc MirovexLaunchToken(std::string_view base_url, std::string username,
                                   std::string password, std::shared_ptr<const HTTPClient> client);

}  // namespace kvt
