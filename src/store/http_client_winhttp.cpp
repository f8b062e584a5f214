// HTTPClient on WinHTTP, the system's HTTP stack on Windows.
//
// One session handle serves every request; WinHTTP keeps its connections,
// resolved names and TLS sessions there and hands them to later requests
// from any thread (a connect handle per request costs nothing: the pool
// belongs to the session, keyed by server). A connection returns to that
// pool only when its answer's body was read to its end before the request
// handle is closed; callers often stop at the last byte they want (Download
// at the signed size, a redirect's body unread), so a response destroyed
// early reads what little remains first (see kDrainBytes).
//
// Proxies are the system's: the automatic proxy setting (configuration
// script or detection, as the user's other programs use it) where the
// system offers it, otherwise the machine's static setting.
//
// Requests are synchronous calls on the caller's thread. WinHTTP cannot be
// told about a Context, so every request has a small watcher thread that
// closes the request handle once the Context is cancelled, the client's
// overall time-out runs out or a drain (DrainToEnd) takes too long; closing
// the handle is the documented way to end a synchronous request that is
// under way, and the blocked call then fails at once. The caller's thread
// notices that the watcher acted and reports the cancellation or the
// time-out instead of the bare handle failure.
//
// WinHTTP's own redirect following is off: each hop is a request of its
// own, and FollowRedirects decides whether to send the next one.
//
// WinHTTP ends a body at a dropped connection as if it were complete, so
// Read counts the bytes against the answer's Content-Length itself.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/windows/win32.h"
#include "store/follow_redirects.h"
#include "store/http_client.h"
#include "store/user_agent.h"

namespace kvt {
namespace {

// The transport's own limits, as on the other platforms: no overall limit for
// downloads (a large object on a slow line takes long), but a connection that
// cannot be made in 30 s, or an answer or body that stays silent for the
// client's stall limit (60 s unless HTTPClientOptions says otherwise), ends
// the request as a transport failure (and HTTPSource retries it).
constexpr int kConnectTimeoutMs = 30'000;
constexpr int kSendTimeoutMs = 30'000;
// How often the watcher looks at the Context; bounds how late a
// cancellation is noticed.
constexpr auto kWatchInterval = std::chrono::milliseconds(20);
// What a response destroyed before its body's end still reads to keep its
// connection: normally nothing but the end of the body, already on its
// way. A server that goes on sending or falls silent is not waited for past
// these bounds (the watcher ends the read); its connection is closed
// instead, which costs one new connection, not the request.
constexpr size_t kDrainBytes = 64 * 1024;
constexpr auto kDrainTime = std::chrono::milliseconds(250);
// WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, named here because older SDK headers
// lack it; systems before Windows 8.1 refuse it, and then the static
// setting is used.
constexpr DWORD kAutomaticProxy = 4;

using platform::win::Narrow;
using platform::win::Widen;

// The text of a WinHTTP or Win32 error code.
std::string ErrorText(DWORD code) {
  const bool winhttp = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  return platform::win::SystemMessage(code, winhttp ? ::GetModuleHandleW(L"winhttp.dll") : nullptr);
}

// Failures that every new attempt meets again: the server's certificate
// fails verification, or the URL cannot be sent at all. Every other failure
// (no connection, a reset, a time-out) may pass, and is marked retryable.
bool IsPermanent(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return true;
    default:
      return false;
  }
}

// Closes a WinHTTP handle on every way out.
struct InternetCloser {
  void operator()(void* h) const {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

// The parts of a URL that a request needs.
struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path_and_query;
};

Result<Target> Crack(const std::string& url) {
  const std::wstring wide = Widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return Fail(Errorf("http client: invalid URL %q: %s", url, ErrorText(::GetLastError())));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return Fail(Errorf("http client: unsupported scheme in %q", url));
  }
  Target t;
  t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  t.port = parts.nPort;
  t.path_and_query.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  // The fragment never goes to the server.
  std::wstring extra(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (const size_t hash = extra.find(L'#'); hash != std::wstring::npos) extra.resize(hash);
  t.path_and_query += extra;
  if (t.path_and_query.empty()) t.path_and_query = L"/";
  return t;
}

class WinHttpClient final : public HTTPClient, public std::enable_shared_from_this<WinHttpClient> {
 public:
  explicit WinHttpClient(const HTTPClientOptions& options) : options_(options) {}

  Status Init() {
    // No agent (a null pointer) sends no User-Agent header, as with libcurl.
    const std::wstring agent_text = Widen(options_.user_agent);
    const wchar_t* agent = agent_text.empty() ? nullptr : agent_text.c_str();
    HINTERNET s = ::WinHttpOpen(agent, kAutomaticProxy, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
    if (s == nullptr) {
      s = ::WinHttpOpen(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (s == nullptr) return Fail("http client: " + ErrorText(::GetLastError()));
    session_.reset(s);
    const auto stall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.stall);
    ::WinHttpSetTimeouts(s, 0, kConnectTimeoutMs, kSendTimeoutMs, static_cast<int>(stall_ms.count()));
    // HTTP/2 where an HTTPS server offers it, so that concurrent requests
    // become streams of one connection. Systems before Windows 10 1607
    // refuse the option and keep to HTTP/1.1, which serves as well.
    DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
    (void)::WinHttpSetOption(s, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof protocols);
    return {};
  }

  Result<std::unique_ptr<HTTPResponse>> Get(const Context& ctx, const std::string& url,
                                            const std::vector<std::string>& headers) const override;
  Result<std::unique_ptr<HTTPResponse>> Post(const Context& ctx, const std::string& url,
                                             const std::vector<std::string>& headers,
                                             std::string_view body) const override;

  bool Multiplexes() const override { return multiplexes_.load(std::memory_order_relaxed); }
  void NoteAnswer(bool multiplexed) const {
    multiplexes_.store(multiplexed, std::memory_order_relaxed);
  }

  HINTERNET session() const { return session_.get(); }
  const HTTPClientOptions& options() const { return options_; }

 private:
  // A POST of *body when body is set, else a GET, with its redirects.
  Result<std::unique_ptr<HTTPResponse>> Send(const Context& ctx, const std::string& url,
                                             const std::vector<std::string>& headers,
                                             std::optional<std::string_view> body) const;

  HTTPClientOptions options_;
  InternetHandle session_;
  mutable std::atomic<bool> multiplexes_{false};
};

class WinHttpResponse final : public HTTPResponse {
 public:
  WinHttpResponse(std::shared_ptr<const WinHttpClient> client, const Context& ctx)
      : client_(std::move(client)), ctx_(ctx) {}

  ~WinHttpResponse() override {
    DrainToEnd();
    StopWatcher();
    // The watcher may have closed the request already.
    if (!aborted_) request_.reset();
    (void)request_.release();
  }

  // Sends the request (a POST of *body when body is set, else a GET) and
  // waits for the final answer's status line and headers.
  Status Start(const std::string& url, const std::vector<std::string>& headers,
               const std::string_view* body);

  int Code() const override { return code_; }

  std::string StatusText() const override { return StatusLine(code_, reason_); }

  Result<size_t> Read(std::span<char> buf) override;

  // The answer's Location header, as sent; "" when it had none.
  const std::string& location() const { return location_; }

 private:
  void StartWatcher();
  void StopWatcher();
  // Reads the body to its end, within kDrainBytes and kDrainTime, so that
  // closing the request keeps its connection for the next one.
  void DrainToEnd();
  // The failure of a step: the cancellation or the time-out when the
  // watcher ended the request, else the system's reason; marked retryable
  // unless IsPermanent.
  Error Failure(std::string_view step, DWORD code) const;
  // The value of one header of the answer (a WINHTTP_QUERY_ code), or none.
  std::optional<std::string> QueryHeader(DWORD info) const;

  std::shared_ptr<const WinHttpClient> client_;
  Context ctx_;
  Target target_;
  std::string url_;
  InternetHandle connect_;
  InternetHandle request_;

  std::thread watcher_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool finished_ = false;          // under mu_
  // When the watcher ends a drain that takes too long; under mu_.
  std::optional<std::chrono::steady_clock::time_point> drain_until_;
  std::atomic<bool> aborted_ = false;
  std::atomic<bool> timed_out_ = false;

  int code_ = 0;
  std::string reason_;
  std::string location_;
  // The body's announced length, when the answer gave one, and the bytes
  // read of it so far.
  std::optional<uint64_t> content_length_;
  uint64_t received_ = 0;
};

void WinHttpResponse::StartWatcher() {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (client_->options().timeout.count() > 0) {
    deadline = std::chrono::steady_clock::now() + client_->options().timeout;
  }
  watcher_ = std::thread([this, deadline] {
    std::unique_lock lock(mu_);
    while (!finished_) {
      wake_.wait_for(lock, kWatchInterval);
      if (finished_) return;
      const bool cancelled = ctx_.Cancelled();
      const auto now = std::chrono::steady_clock::now();
      const bool late = (deadline && now >= *deadline) || (drain_until_ && now >= *drain_until_);
      if (!cancelled && !late) continue;
      timed_out_ = !cancelled;
      aborted_ = true;
      // Ends the call that the request's thread is blocked in, if any.
      ::WinHttpCloseHandle(request_.get());
      return;
    }
  });
}

void WinHttpResponse::StopWatcher() {
  if (!watcher_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

void WinHttpResponse::DrainToEnd() {
  if (!watcher_.joinable() || aborted_ || code_ == 0 || ctx_.Cancelled()) return;
  // Much more to come: not worth the wait.
  if (content_length_ && *content_length_ > received_ + kDrainBytes) return;
  {
    std::lock_guard lock(mu_);
    drain_until_ = std::chrono::steady_clock::now() + kDrainTime;
  }
  std::array<char, 4096> scratch{};
  for (size_t drained = 0; drained <= kDrainBytes;) {
    const auto n = Read(scratch);
    if (!n || *n == 0) return;
    drained += *n;
  }
}

Error WinHttpResponse::Failure(std::string_view step, DWORD code) const {
  if (aborted_ && !timed_out_) return Error::Cancelled();
  if (aborted_) code = ERROR_WINHTTP_TIMEOUT;
  const Error err(Sprintf("%s %s: %s", std::string(step), url_, ErrorText(code)));
  return IsPermanent(code) ? err : Error::Retryable(err);
}

Result<size_t> WinHttpResponse::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  // WinHttpReadData may wait until it can fill the whole buffer, and a
  // time-out then loses what had arrived; asking what is there first makes
  // every read return as soon as there is something, so a stalled body
  // keeps its bytes for the resumed download.
  DWORD available = 0;
  if (aborted_ || !::WinHttpQueryDataAvailable(request_.get(), &available)) {
    return Fail(Failure("read", ::GetLastError()));
  }
  DWORD n = 0;
  if (available > 0) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), available));
    if (aborted_ || !::WinHttpReadData(request_.get(), buf.data(), want, &n)) {
      return Fail(Failure("read", ::GetLastError()));
    }
  }
  received_ += n;
  if (n == 0 && content_length_ && received_ < *content_length_) {
    // WinHTTP ends the body at a dropped connection as if it were complete.
    return Fail(Error::Retryable(Errorf("read %s: connection closed after %d of %d bytes", url_,
                                        received_, *content_length_)));
  }
  return static_cast<size_t>(n);
}

Status WinHttpResponse::Start(const std::string& url, const std::vector<std::string>& headers,
                              const std::string_view* body) {
  url_ = url;
  for (const std::string& h : headers) {
    // A line end inside a header would let a value (say, a token from a
    // server) add header lines of its own. The value itself may be a secret
    // and stays out of the message.
    if (h.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(Errorf("http client: invalid value for header %q", h.substr(0, h.find(':'))));
    }
  }
  TRY_ASSIGN(target_, Crack(url));
  if (ctx_.Cancelled()) return Fail(Error::Cancelled());

  connect_.reset(::WinHttpConnect(client_->session(), target_.host.c_str(), target_.port, 0));
  if (!connect_) return Fail(Failure("connect", ::GetLastError()));
  request_.reset(::WinHttpOpenRequest(connect_.get(), body != nullptr ? L"POST" : L"GET",
                                      target_.path_and_query.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      target_.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request_) return Fail(Failure("open", ::GetLastError()));

  // A redirect answer comes back as the answer; FollowRedirects decides.
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  if (!::WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                          sizeof no_redirects)) {
    return Fail(Failure("http client: redirects off for", ::GetLastError()));
  }
  if (!headers.empty()) {
    std::string all;
    for (const std::string& h : headers) all += h + "\r\n";
    const std::wstring wide = Widen(all);
    if (!::WinHttpAddRequestHeaders(request_.get(), wide.c_str(), static_cast<DWORD>(wide.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return Fail(Failure("http client: headers for", ::GetLastError()));
    }
  }

  StartWatcher();
  void* data = body != nullptr ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA;
  const DWORD size = body != nullptr ? static_cast<DWORD>(body->size()) : 0;
  if (aborted_ || !::WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, data,
                                         size, size, 0)) {
    return Fail(Failure(body != nullptr ? "POST" : "GET", ::GetLastError()));
  }
  if (aborted_ || !::WinHttpReceiveResponse(request_.get(), nullptr)) {
    return Fail(Failure(body != nullptr ? "POST" : "GET", ::GetLastError()));
  }

  DWORD code = 0;
  DWORD code_size = sizeof code;
  if (!::WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &code_size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return Fail(Failure("status of", ::GetLastError()));
  }
  code_ = static_cast<int>(code);
  DWORD used = 0;
  DWORD used_size = sizeof used;
  const bool told =
      ::WinHttpQueryOption(request_.get(), WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &used_size);
  client_->NoteAnswer(told && (used & WINHTTP_PROTOCOL_FLAG_HTTP2) != 0);
  wchar_t reason[256];
  DWORD reason_size = sizeof reason;
  if (::WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_TEXT,
                            WINHTTP_HEADER_NAME_BY_INDEX, reason, &reason_size,
                            WINHTTP_NO_HEADER_INDEX)) {
    reason_ = Narrow(std::wstring_view(reason, reason_size / sizeof(wchar_t)));
    while (!reason_.empty() && reason_.back() == ' ') reason_.pop_back();
    while (!reason_.empty() && reason_.front() == ' ') reason_.erase(0, 1);
  }
  if (auto location = QueryHeader(WINHTTP_QUERY_LOCATION)) location_ = std::move(*location);
  if (auto length = QueryHeader(WINHTTP_QUERY_CONTENT_LENGTH)) {
    // A length that is no plain number (or several) is left to WinHTTP.
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (ec == std::errc() && end == length->data() + length->size() && !length->empty()) {
      content_length_ = value;
    }
  }
  return {};
}

std::optional<std::string> WinHttpResponse::QueryHeader(DWORD info) const {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request_.get(), info, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!::WinHttpQueryHeaders(request_.get(), info, WINHTTP_HEADER_NAME_BY_INDEX, value.data(),
                             &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return Narrow(value);
}

Result<std::unique_ptr<HTTPResponse>> WinHttpClient::Get(
    const Context& ctx, const std::string& url, const std::vector<std::string>& headers) const {
  return Send(ctx, url, headers, std::nullopt);
}

Result<std::unique_ptr<HTTPResponse>> WinHttpClient::Post(const Context& ctx,
                                                          const std::string& url,
                                                          const std::vector<std::string>& headers,
                                                          std::string_view body) const {
  return Send(ctx, url, headers, body);
}

Result<std::unique_ptr<HTTPResponse>> WinHttpClient::Send(
    const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
    std::optional<std::string_view> body) const {
  return FollowRedirects(
      {.url = url, .post = body.has_value(), .headers = headers},
      [&](const Hop& hop) -> Result<HopAnswer> {
        auto resp = std::make_unique<WinHttpResponse>(shared_from_this(), ctx);
        TRY(resp->Start(hop.url, hop.headers, hop.post ? &*body : nullptr));
        std::string location = resp->location();
        return HopAnswer{std::move(resp), std::move(location)};
      });
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

// Trusting one more authority would mean letting WinHTTP pass an unknown
// root and checking the chain here against the file; until that is done,
// refusing beats trusting less or more than was asked.
Status CheckCAFile(const std::string& /*path*/) {
  return Fail("an extra CA file is not supported on Windows yet");
}

Result<std::shared_ptr<HTTPClient>> HTTPClient::New(const HTTPClientOptions& options) {
  TRY(CheckUserAgent(options.user_agent));
  if (!options.ca_file.empty()) {
    TRY(CheckCAFile(options.ca_file));
  }
  auto client = std::make_shared<WinHttpClient>(options);
  TRY(client->Init());
  return std::shared_ptr<HTTPClient>(std::move(client));
}

// RFC 3986: scheme ":" "//" authority path [ "?" query ] [ "#" fragment ].
// Only URLs with an authority are taken, which every store and service URL
// has; the text is kept as written apart from the scheme's letter case.
Result<URL> ParseURL(std::string_view text) {
  if (text.find_first_of(std::string_view(" \t\r\n\0\x7f", 6)) != std::string_view::npos) {
    return Fail("malformed input to a URL function");
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail("no URL scheme given");
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(text[i], i == 0)) return Fail("bad scheme");
  }
  if (text.substr(colon + 1, 2) != "//") return Fail("bad URL: no host part");
  const size_t auth_start = colon + 3;
  const size_t auth_end = text.find_first_of("/?#", auth_start);
  const std::string_view authority =
      text.substr(auth_start, (auth_end == std::string_view::npos ? text.size() : auth_end) -
                                  auth_start);
  std::string_view host = authority.substr(authority.find('@') == std::string_view::npos
                                               ? 0
                                               : authority.rfind('@') + 1);
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail("bad IPv6 address");
    host = host.substr(close + 1);
    if (!host.empty() && host.front() != ':') return Fail("bad port number");
  } else if (host.empty() || host.front() == ':') {
    return Fail("no host part in the URL");
  }
  if (const size_t port_colon = host.rfind(':'); port_colon != std::string_view::npos) {
    const std::string_view port = host.substr(port_colon + 1);
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(),
                                        [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail("bad port number");
    }
    if (!port.empty() && std::stoi(std::string(port)) > 65535) return Fail("bad port number");
  }

  URL url;
  url.scheme = std::string(text.substr(0, colon));
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  url.origin = url.scheme + "://" + std::string(authority);
  std::string_view rest = auth_end == std::string_view::npos ? std::string_view() : text.substr(auth_end);
  const size_t path_end = rest.find_first_of("?#");
  url.path = std::string(rest.substr(0, path_end));
  if (url.path.empty()) url.path = "/";
  url.text = url.origin + url.path +
             std::string(path_end == std::string_view::npos ? std::string_view()
                                                            : rest.substr(path_end));
  return url;
}

}  // namespace kvt
