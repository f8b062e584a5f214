// HTTPClient: the HTTP(S) transport under HTTPSource and the launch-token
// requests. One client serves every download worker at once; each GET or
// POST is its own request, and open connections, resolved names and TLS
// sessions are kept by the client and reused by later requests from any
// worker. Proxies come from the usual environment variables (libcurl, on
// Linux) or from the system's proxy settings (WinHTTP, on Windows). A
// request ends when the answer is complete, when the transport gives up on a
// connection that cannot be made or a transfer that has stalled, when its
// Context is cancelled, or when the client's overall time-out, if it was
// made with one, runs out.
//
// The rules above one request on the wire (URLs, headers, redirects, the
// texts and kinds of failures) are written once, in http_client.cpp, over
// the system's HTTPTransport (http_transport.h).
//
// All methods are safe to call from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/counting_reader.h"

namespace kvt {

// "<code> <reason>" for an answer's status: the reason its status line gave,
// else the standard phrase ("Service Unavailable" for 503), else the bare
// code.
std::string StatusLine(int code, std::string_view reason);

// One answer to a request: the status of the final answer (after redirects) and
// its body, read as a stream. Destroying it ends the transfer, whether or not
// the body was read to its end. A connection can serve a later request only
// once its transfer has ended, so the destructor first takes in and drops
// what remains of the body when that is little and arrives at once (the end
// of a body read to its last byte, a short redirect or error page);
// otherwise it closes the connection. Belongs to the thread that sent the
// request.
class HTTPResponse : public Reader {
 public:
  // The status code, such as 206.
  virtual int Code() const = 0;
  // The code, a blank and the reason phrase: "503 Service Unavailable". The
  // server's phrase when it sent one, else the standard phrase for the code.
  // A 407 also names the proxy that sent it and, where the transport knows,
  // why it could not satisfy the proxy: "407 Proxy Authentication Required
  // from proxy 10.0.0.1:3128: it asks for Basic authentication, ...".
  virtual std::string StatusText() const = 0;
  // Reads the next body bytes, as many as have arrived (never waiting to
  // fill buf); 0 at the body's end. A transport failure (connection lost,
  // body cut short: fewer bytes than its Content-Length, and over libcurl
  // also a chunked body without its last chunk, which WinHTTP cannot tell
  // from a whole one) is an error of kind kRetryable; a cancellation one of
  // kind kCancelled.
  Result<size_t> Read(std::span<char> buf) override = 0;
};

// Settings of a client that differ from the transport's defaults.
struct HTTPClientOptions {
  // The longest one request may take, from its start to the end of the
  // answer's body (connecting, sending, waiting and reading included);
  // zero means no such limit. A request over the limit fails, or its body
  // read fails when the answer had already begun.
  std::chrono::milliseconds timeout{0};
  // A request whose answer or body moves no byte for this long fails as a
  // transport failure (which HTTPSource retries, resuming a download).
  std::chrono::seconds stall{60};
  // The User-Agent header of every request, naming the program and its
  // version ("kelvanto-bootstrap/stable-e7", see user_agent.h) so that store
  // operators can tell clients apart in their logs; empty sends none. New
  // refuses a text with a line break or a zero byte.
  std::string user_agent{};
  // A PEM file of certificates that HTTPS servers may also chain to, besides
  // the system's trust store: a private store's own certificate authority.
  // Empty trusts the system's store alone. New fails when the file cannot
  // be read or holds no certificate, so a wrong path shows at once rather
  // than as a refused certificate at the first request. Not available over
  // WinHTTP yet, whose New then fails.
  std::string ca_file{};
  // A folder of certificates under their hash names (as `openssl rehash`
  // makes it) that HTTPS servers may also chain to, used in place of the
  // system's certificate folder and beside the system's bundle (or beside
  // ca_file); SSL_CERT_DIR as the curl tool reads it (ca_choice.h). Empty
  // keeps the system's. New fails when it is not a folder. Not available
  // over WinHTTP, whose New then fails.
  std::string ca_dir{};
  // Whether HTTPS requests offer HTTP/2 (through ALPN), which carries
  // concurrent requests as streams of one connection. Off, every request
  // speaks HTTP/1.1, where a caller that reads a body slowly slows its
  // sender through TCP: an HTTP/2 stream that its caller does not read
  // keeps receiving into the client's memory up to its flow-control window,
  // megabytes per stream, at the line's full speed.
  bool http2 = true;
  // Whether the caller reads bodies at a pace of its own, below the line's
  // (a cap on the rate). The client then holds less of each body ahead of
  // the reads, so that what arrives before a pause reaches the sender, and
  // so the line's first second, stays near the cap.
  bool paced_reads = false;
  // The HTTP proxy every request goes through, as "host:port"; empty takes
  // the system's proxy settings (Windows) or the usual environment
  // variables (Linux). Tests name a proxy of their own here.
  std::string proxy{};
};

// Whether path can serve as HTTPClientOptions::ca_file: a readable file
// holding at least one PEM certificate. Fails with the reason alone (the
// caller names the file), also on a transport that takes no such file.
Status CheckCAFile(const std::string& path);

// Whether path can serve as HTTPClientOptions::ca_dir: an existing folder.
// Fails with the reason alone, also on a transport that takes no folder.
Status CheckCADir(const std::string& path);

// Whether this transport lets the environment name certificate
// authorities (ChooseCA, ca_choice.h): libcurl does, the way the curl tool
// reads its variables; WinHTTP trusts the store of Windows alone, so the
// variables that other programs set there are not taken as meant for it.
bool HonoursCAEnvironment();

// What a person can do about a store whose certificate the client does not
// trust, as this transport allows: on Linux, name the authority with
// -ca-file.
std::string_view PrivateCAHint();

class HTTPClient {
 public:
  // A client with the transport's default settings, changed by options.
  static Result<std::shared_ptr<HTTPClient>> New(const HTTPClientOptions& options = {});
  virtual ~HTTPClient() = default;

  // Sends a GET for url with the extra headers ("Name: value") and waits for
  // the answer's status. Redirects are followed by the rules of
  // FollowRedirects (follow_redirects.h): at most 10, to http and https URLs
  // only, never from https to http; an Authorization header goes to the
  // first origin only. Fails when no answer arrives, with "GET <url>: " and
  // the reason:
  //   - of kind kRetryable when another attempt may succeed: the connection
  //     cannot be made or is lost, a name does not resolve, the answer or
  //     body stalls or runs out of time;
  //   - of kind kCancelled when ctx is cancelled;
  //   - of kind kCertificate when the server's certificate is not trusted:
  //     "the server's certificate is not trusted (<the system's reason>)";
  //   - of kind kUnreachable when no attempt can reach the server: over
  //     WinHTTP a TLS handshake that fails, or a server that wants a
  //     client certificate;
  //   - plain when another attempt meets the same failure otherwise: a
  //     redirect is refused or there are too many, the URL cannot be sent.
  virtual Result<std::unique_ptr<HTTPResponse>> Get(
      const Context& ctx, const std::string& url,
      const std::vector<std::string>& headers) const = 0;

  // Sends a POST for url with the extra headers and body, and waits for the
  // answer's status, failing like Get. The caller sets Content-Type. A POST
  // carries what its caller meant for one service (a password, a session
  // token), so its redirects are followed within url's origin only: a
  // redirect to another origin (another host, port or scheme) fails before
  // anything goes there, with a message naming both origins and nothing of
  // the body or headers. After a 301, 302 or 303 redirect the request goes on
  // as a GET without the body, after a 307 or 308 as the same POST. A header
  // holding a line break or a zero byte is refused before anything is sent
  // (the message names the header, never its value).
  virtual Result<std::unique_ptr<HTTPResponse>> Post(const Context& ctx, const std::string& url,
                                                     const std::vector<std::string>& headers,
                                                     std::string_view body) const = 0;

  // Whether the last answer came over a connection that carries many
  // requests at once (HTTP/2 or later), so that more requests in flight
  // cost streams rather than connections. False before the first answer,
  // and on a transport that does not tell.
  virtual bool Multiplexes() const { return false; }
};

}  // namespace kvt
