// HTTPTransport on WinHTTP, the system's HTTP stack on Windows.
//
// One session handle serves every request; WinHTTP keeps its connections,
// resolved names and TLS sessions there and hands them to later requests
// from any thread (a connect handle per request costs nothing: the pool
// belongs to the session, keyed by server). Each hop is one WinHttpRequest,
// with WinHTTP's own redirect following off.
//
// Proxies are the system's: the automatic proxy setting (configuration
// script or detection, as the user's other programs use it) where the
// system offers it, otherwise the machine's static setting. A proxy that
// asks for Negotiate or NTLM gets the logged-on user's credentials
// (WinHttpRequest).
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/windows/win32.h"
#include "store/http_transport.h"
#include "store/winhttp_request.h"

namespace kvt {
namespace {

// The transport's own limits, as on the other platforms: no overall limit for
// downloads (a large object on a slow line takes long), but a connection that
// cannot be made in kConnectTimeout, a request that cannot be sent in 30 s,
// or an answer or body that stays silent for the client's stall limit (60 s
// unless HTTPClientOptions says otherwise), ends the request as a transport
// failure (and HTTPSource retries it).
constexpr int kSendTimeoutMs = 30'000;
// WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, named here because older SDK headers
// lack it; systems before Windows 8.1 refuse it, and then the static
// setting is used.
constexpr DWORD kAutomaticProxy = 4;

class WinHttpTransport final : public HTTPTransport {
 public:
  explicit WinHttpTransport(const HTTPClientOptions& options) : options_(options) {}

  Status Init() {
    // No agent (a null pointer) sends no User-Agent header, as with libcurl.
    const std::wstring agent_text = platform::win::Widen(options_.user_agent);
    const wchar_t* agent = agent_text.empty() ? nullptr : agent_text.c_str();
    HINTERNET s = nullptr;
    if (!options_.proxy.empty()) {
      const std::wstring proxy = platform::win::Widen(options_.proxy);
      s = ::WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                        WINHTTP_NO_PROXY_BYPASS, 0);
    } else {
      s = ::WinHttpOpen(agent, kAutomaticProxy, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (s == nullptr && options_.proxy.empty()) {
      s = ::WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (s == nullptr) return Fail("http client: " + WinHttpErrorText(::GetLastError()));
    session_.reset(s);
    const auto stall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.stall);
    ::WinHttpSetTimeouts(s, 0, static_cast<int>(kConnectTimeout.count()), kSendTimeoutMs,
                         static_cast<int>(stall_ms.count()));
    // HTTP/2 where an HTTPS server offers it, so that concurrent requests
    // become streams of one connection. Systems before Windows 10 1607
    // refuse the option and keep to HTTP/1.1, which serves as well.
    if (options_.http2) {
      DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
      (void)::WinHttpSetOption(s, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols,
                               sizeof protocols);
    }
    return {};
  }

  Result<TransportAnswer> Send(const Context& ctx, const TransportRequest& request) override {
    auto hop = std::make_unique<WinHttpRequest>(session_.get(), options_, ctx);
    TRY(hop->Start(request));
    // Members are initialised in order: hop is read before it moves.
    return TransportAnswer{.code = hop->code(),
                           .reason = hop->reason(),
                           .location = hop->location(),
                           .multiplexed = hop->multiplexed(),
                           .proxy_refusal = hop->proxy_refusal(),
                           .body = std::move(hop)};
  }

 private:
  HTTPClientOptions options_;
  InternetHandle session_;
};

}  // namespace

// Trusting one more authority would mean letting WinHTTP pass an unknown
// root and checking the chain here against the file; until that is done,
// refusing beats trusting less or more than was asked.
Status CheckCAFile(const std::string& /*path*/) {
  return Fail("an extra CA file is not supported on Windows yet");
}

Status CheckCADir(const std::string& /*path*/) {
  return Fail("an extra CA folder is not supported on Windows");
}

bool HonoursCAEnvironment() { return false; }

std::string_view PrivateCAHint() {
  return "if the store uses a private certificate authority, add its certificate to the trusted "
         "root certification authorities of Windows (-ca-file is not supported on Windows yet)";
}

Result<std::shared_ptr<HTTPTransport>> NewHTTPTransport(const HTTPClientOptions& options) {
  if (!options.ca_file.empty()) {
    TRY(CheckCAFile(options.ca_file));
  }
  if (!options.ca_dir.empty()) {
    TRY(CheckCADir(options.ca_dir));
  }
  auto transport = std::make_shared<WinHttpTransport>(options);
  TRY(transport->Init());
  return std::shared_ptr<HTTPTransport>(std::move(transport));
}

}  // namespace kvt
