// HTTPClient above a transport: everything of a request but its one hop on
// the wire, written once for both systems (see http_transport.h).
#include "store/http_client.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "store/follow_redirects.h"
#include "store/http_transport.h"
#include "store/url.h"
#include "store/user_agent.h"

namespace kvt {
namespace {

// A transport's failure with the method and URL of its hop in front, of
// the same kind; a cancellation stays as it is.
Error HopError(std::string_view method, std::string_view url, const Error& reason) {
  if (reason.kind() == ErrorKind::kCancelled) return reason;
  std::string text = Sprintf("%s %s: %s", method, url, reason.text());
  if (reason.kind() == ErrorKind::kRetryable) return Error::Retryable(Error(std::move(text)));
  if (reason.kind() == ErrorKind::kCertificate || reason.kind() == ErrorKind::kUnreachable) {
    return Error(reason.kind(), std::move(text));
  }
  return Error(std::move(text));
}

class Response final : public HTTPResponse {
 public:
  Response(std::shared_ptr<HTTPTransport> transport, std::string_view method, std::string url,
           TransportAnswer answer)
      : transport_(std::move(transport)),
        method_(method),
        url_(std::move(url)),
        code_(answer.code),
        reason_(std::move(answer.reason)),
        proxy_refusal_(std::move(answer.proxy_refusal)),
        body_(std::move(answer.body)) {}

  int Code() const override { return code_; }
  std::string StatusText() const override {
    std::string text = StatusLine(code_, reason_);
    if (!proxy_refusal_.empty()) text += " " + proxy_refusal_;
    return text;
  }

  Result<size_t> Read(std::span<char> buf) override {
    auto n = body_->Read(buf);
    if (!n) return Fail(HopError(method_, url_, n.error()));
    return n;
  }

 private:
  // Declared before body_, so that it outlives the body's end.
  std::shared_ptr<HTTPTransport> transport_;
  std::string_view method_;  // a literal
  std::string url_;
  int code_;
  std::string reason_;
  std::string proxy_refusal_;
  std::unique_ptr<Reader> body_;
};

class Client final : public HTTPClient {
 public:
  explicit Client(std::shared_ptr<HTTPTransport> transport) : transport_(std::move(transport)) {}

  Result<std::unique_ptr<HTTPResponse>> Get(const Context& ctx, const std::string& url,
                                            const std::vector<std::string>& headers) const override {
    return Send(ctx, url, headers, std::nullopt);
  }

  Result<std::unique_ptr<HTTPResponse>> Post(const Context& ctx, const std::string& url,
                                             const std::vector<std::string>& headers,
                                             std::string_view body) const override {
    return Send(ctx, url, headers, body);
  }

  bool Multiplexes() const override { return multiplexes_.load(std::memory_order_relaxed); }

 private:
  // A POST of *body when body is set, else a GET, with its redirects.
  Result<std::unique_ptr<HTTPResponse>> Send(const Context& ctx, const std::string& url,
                                             const std::vector<std::string>& headers,
                                             std::optional<std::string_view> body) const {
    for (const std::string& h : headers) {
      // A line end inside a header would let a value (say, a token from a
      // server) add header lines of its own. The value itself may be a
      // secret and stays out of the message.
      if (h.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return Fail(Errorf("http client: invalid value for header %q", h.substr(0, h.find(':'))));
      }
    }
    return FollowRedirects({.url = url, .post = body.has_value(), .headers = headers},
                           [&](const Hop& hop) -> Result<HopAnswer> {
                             return SendHop(ctx, hop, body.value_or(std::string_view()));
                           });
  }

  Result<HopAnswer> SendHop(const Context& ctx, const Hop& hop, std::string_view body) const {
    const std::string_view method = hop.post ? "POST" : "GET";
    auto url = ParseURL(hop.url);
    if (!url) return Fail(HopError(method, hop.url, url.error()));
    if (url->scheme != "http" && url->scheme != "https") {
      return Fail(HopError(method, hop.url, Error(Sprintf("unsupported scheme %s", url->scheme))));
    }
    auto answer = transport_->Send(ctx, {.url = *url,
                                         .post = hop.post,
                                         .body = hop.post ? body : std::string_view(),
                                         .headers = hop.headers});
    if (!answer) return Fail(HopError(method, hop.url, answer.error()));
    multiplexes_.store(answer->multiplexed, std::memory_order_relaxed);
    std::string location = std::move(answer->location);
    return HopAnswer{std::make_unique<Response>(transport_, method, hop.url, std::move(*answer)),
                     std::move(location)};
  }

  std::shared_ptr<HTTPTransport> transport_;
  mutable std::atomic<bool> multiplexes_{false};
};

}  // namespace

Error UntrustedCertificate(std::string_view reason) {
  return Error(ErrorKind::kCertificate,
               Sprintf("the server's certificate is not trusted (%s)", reason));
}

Result<std::shared_ptr<HTTPClient>> HTTPClient::New(const HTTPClientOptions& options) {
  TRY(CheckUserAgent(options.user_agent));
  TRY_ASSIGN(std::shared_ptr<HTTPTransport> transport, NewHTTPTransport(options));
  return std::shared_ptr<HTTPClient>(std::make_shared<Client>(std::move(transport)));
}

}  // namespace kvt
