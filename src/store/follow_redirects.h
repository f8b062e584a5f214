// FollowRedirects: the one place that decides where a redirect may lead.
// HTTPClient sends each request with its transport's own redirect handling
// switched off (libcurl's or WinHTTP's) and lets this decide every next hop,
// so the Linux and Windows builds follow and refuse exactly the same
// redirects, with the same words, and a refused redirect never reaches the
// network. Origins are compared in ParseURL's normal form (url.h).
//
// A refusal is a plain error (not kRetryable): the same answer would come
// again, so trying again only delays the message.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/http_client.h"

namespace kvt {

// Redirect answers followed for one request before it fails.
inline constexpr int kMaxRedirects = 10;

// One request as a transport sends it, redirects not followed.
struct Hop {
  std::string url;
  // A POST that carries the caller's body; else a GET without one.
  bool post = false;
  std::vector<std::string> headers;
};

// A transport's answer to one hop: the answer, and its Location header when
// it had one (as sent, possibly relative).
struct HopAnswer {
  std::unique_ptr<HTTPResponse> response;
  std::string location;
};

using SendHop = std::function<Result<HopAnswer>(const Hop&)>;

// Sends first through send, then follows each 301, 302, 303, 307 or 308
// answer that has a Location, at most kMaxRedirects times, and returns the
// first answer that is not followed (a redirect without a Location is such an
// answer). After a 301, 302 or 303 a POST goes on as a GET without its body;
// after a 307 or 308 it stays the same POST. An Authorization header goes
// only to the origin it was sent to first. Fails, with "<method> <url>" of
// the hop that was redirected, on a redirect:
//   to a scheme other than http and https: "... redirect to a <scheme>:// URL refused";
//   from https to http: "... redirect from HTTPS to plain HTTP refused (<target origin>)";
//   of a POST to any origin but its first: "... redirect from <origin> to <origin>
//     refused: the request goes only to the origin it was sent to";
//   to a Location that is no URL: "... redirect to an invalid URL (<reason>)";
// and with "<method> <first url>: too many redirects (more than 10)". send's
// own errors are returned as they are.
Result<std::unique_ptr<HTTPResponse>> FollowRedirects(Hop first, const SendHop& send);

}  // namespace kvt
