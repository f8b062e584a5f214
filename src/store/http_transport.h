// HTTPTransport: one request and its answer over the system's HTTP stack
// (libcurl on Linux, WinHTTP on Windows), redirects not followed. HTTPClient
// (http_client.cpp) does everything above one hop once for both systems:
// parsing and checking the URL and the headers, following redirects by
// FollowRedirects' rules, and the "GET <url>: " in front of every failure.
// A transport keeps what one hop needs of the system (connections, names,
// TLS sessions, proxies, time-outs) and tells which failures may pass.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/counting_reader.h"
#include "store/http_client.h"
#include "store/url.h"

namespace kvt {

// Downloads have no overall time-out (a large object over a slow line may
// take hours); a connection that cannot be made within this time is given
// up instead, and retried like any transport failure.
inline constexpr std::chrono::milliseconds kConnectTimeout{30'000};

// One hop as the client hands it to a transport.
struct TransportRequest {
  const URL& url;  // http or https
  bool post = false;
  std::string_view body;  // a POST's; a GET has none
  // "Name: value", checked by the client: no line break, no zero byte.
  const std::vector<std::string>& headers;
};

// The answer to one hop, once its status line and headers have arrived.
struct TransportAnswer {
  int code = 0;
  std::string reason;    // the status line's phrase, blanks trimmed; may be empty
  std::string location;  // the Location header as sent; "" when none
  bool multiplexed = false;  // came over HTTP/2 or later
  // For a 407: "from proxy <address>:<port>", the proxy that answered, and
  // where the transport knows, ": " and why it could not satisfy the proxy;
  // StatusText adds it after the status. Empty for every other answer.
  std::string proxy_refusal;
  // The body. Destroying it ends the transfer: it takes in what little
  // remains, so that the connection serves a later request (WorthDraining),
  // else closes the connection.
  std::unique_ptr<Reader> body;
};

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;

  // Sends request and waits for the answer's status and headers. Failures,
  // here and from the body's reads, carry the reason alone (the client puts
  // the method and URL in front) and their kind: kRetryable when another
  // attempt may succeed, kCancelled when ctx is cancelled, kCertificate for
  // an untrusted certificate (UntrustedCertificate), kUnreachable for a
  // server that no attempt can reach (a TLS handshake that cannot succeed),
  // plain otherwise (a request that cannot be made). The transport outlives every body it
  // handed out: the client's responses hold it.
  virtual Result<TransportAnswer> Send(const Context& ctx, const TransportRequest& request) = 0;
};

// The failure of a hop whose server presents a certificate that the
// transport does not trust (unknown authority, wrong name, expired, ...):
// of kind kCertificate, never retried, with the system's reason.
Error UntrustedCertificate(std::string_view reason);

// The system's transport with options (user agent already checked).
Result<std::shared_ptr<HTTPTransport>> NewHTTPTransport(const HTTPClientOptions& options);

// What a body dropped before its end still takes in to keep its connection:
// normally nothing but the end of the body, already on its way. A server
// that goes on sending or falls silent is not waited for past these bounds;
// its connection is closed instead, which costs one new connection, not the
// request.
inline constexpr size_t kDrainBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kDrainTime{250};

// Whether a body dropped after received of its length bytes (length < 0
// when the answer announced none) is worth reading to its end: not in a
// cancelled run, nor when more than kDrainBytes are still to come.
inline bool WorthDraining(bool cancelled, int64_t length, int64_t received) {
  return !cancelled && (length < 0 || length - received <= static_cast<int64_t>(kDrainBytes));
}

}  // namespace kvt
