#include "store/winhttp_request.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/format.h"
#include "platform/windows/win32.h"
#include "store/winhttp_proxy.h"

namespace kvt {
namespace {

// How often the watcher looks at the Context; bounds how late a
// cancellation is noticed.
constexpr auto kWatchInterval = std::chrono::milliseconds(20);

using platform::win::Narrow;
using platform::win::Widen;

// The server's certificate fails verification: an unknown authority, a
// name, date or use that does not fit, revoked or not checkable.
bool IsUntrustedCertificate(DWORD code) {
  switch (code) {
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

// Failures that every new attempt meets again: the server's certificate
// fails verification, or the URL cannot be sent at all. Every other failure
// (no connection, a reset, a time-out) may pass, and is marked retryable.
bool IsPermanent(DWORD code) {
  if (IsUntrustedCertificate(code)) return true;
  switch (code) {
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return true;
    default:
      return false;
  }
}

// The text of a TLS connection that no new attempt can set up, where the
// system's own says too little to act on ("an error occurred in the secure
// channel support"): the handshake fails (no protocol version or cipher in
// common, or no TLS at all on the other end), or the server wants a client
// certificate. Empty for every other code.
std::string UnreachableText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return Sprintf("the TLS handshake with the server failed (WinHTTP error %d)", code);
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return Sprintf(
          "the server asks for a client certificate, which this program does not have (WinHTTP "
          "error %d)",
          code);
    default:
      return {};
  }
}

}  // namespace

std::string WinHttpErrorText(DWORD code) {
  const bool winhttp = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  return platform::win::SystemMessage(code, winhttp ? ::GetModuleHandleW(L"winhttp.dll") : nullptr);
}

WinHttpRequest::~WinHttpRequest() {
  DrainToEnd();
  StopWatcher();
  // The watcher may have closed the request already.
  if (!aborted_) request_.reset();
  (void)request_.release();
}

void WinHttpRequest::StartWatcher() {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options_.timeout.count() > 0) {
    deadline = std::chrono::steady_clock::now() + options_.timeout;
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

void WinHttpRequest::StopWatcher() {
  if (!watcher_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

void WinHttpRequest::DrainToEnd() {
  if (!watcher_.joinable() || aborted_ || code_ == 0) return;
  if (!WorthDraining(ctx_.Cancelled(),
                     content_length_ ? static_cast<int64_t>(*content_length_) : -1,
                     static_cast<int64_t>(received_))) {
    return;
  }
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

Error WinHttpRequest::Failure(DWORD code) const {
  if (aborted_ && !timed_out_) return Error::Cancelled();
  if (aborted_) code = ERROR_WINHTTP_TIMEOUT;
  if (IsUntrustedCertificate(code)) return UntrustedCertificate(WinHttpErrorText(code));
  if (std::string text = UnreachableText(code); !text.empty()) {
    return Error(ErrorKind::kUnreachable, std::move(text));
  }
  const Error err(WinHttpErrorText(code));
  return IsPermanent(code) ? err : Error::Retryable(err);
}

Result<size_t> WinHttpRequest::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  // WinHttpReadData may wait until it can fill the whole buffer, and a
  // time-out then loses what had arrived; asking what is there first makes
  // every read return as soon as there is something, so a stalled body
  // keeps its bytes for the resumed download.
  DWORD available = 0;
  if (aborted_ || !::WinHttpQueryDataAvailable(request_.get(), &available)) {
    return Fail(Failure(::GetLastError()));
  }
  DWORD n = 0;
  if (available > 0) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), available));
    if (aborted_ || !::WinHttpReadData(request_.get(), buf.data(), want, &n)) {
      return Fail(Failure(::GetLastError()));
    }
  }
  received_ += n;
  if (n == 0 && content_length_ && received_ < *content_length_) {
    // WinHTTP ends the body at a dropped connection as if it were complete.
    return Fail(Error::Retryable(Errorf("connection closed after %d of %d bytes",
                                        received_, *content_length_)));
  }
  return static_cast<size_t>(n);
}

Status WinHttpRequest::Start(const TransportRequest& request) {
  const URL& url = request.url;
  if (ctx_.Cancelled()) return Fail(Error::Cancelled());
  // WinHTTP takes an IPv6 address without the brackets that set it apart
  // in a URL.
  std::string host = url.host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  const std::wstring wide_host = Widen(host);
  const std::wstring path_and_query = Widen(url.path + url.query);

  connect_.reset(::WinHttpConnect(session_, wide_host.c_str(), static_cast<INTERNET_PORT>(url.port), 0));
  if (!connect_) return Fail(Failure(::GetLastError()));
  request_.reset(::WinHttpOpenRequest(connect_.get(), request.post ? L"POST" : L"GET",
                                      path_and_query.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
  if (!request_) return Fail(Failure(::GetLastError()));

  // A redirect answer comes back as the answer; FollowRedirects decides.
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  if (!::WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                          sizeof no_redirects)) {
    return Fail(Failure(::GetLastError()));
  }
  if (!request.headers.empty()) {
    std::string all;
    for (const std::string& h : request.headers) all += h + "\r\n";
    const std::wstring wide = Widen(all);
    if (!::WinHttpAddRequestHeaders(request_.get(), wide.c_str(), static_cast<DWORD>(wide.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return Fail(Failure(::GetLastError()));
    }
  }

  StartWatcher();
  void* data = request.post ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA;
  const DWORD size = request.post ? static_cast<DWORD>(request.body.size()) : 0;
  // A proxy's challenge is answered once: a second 407 means the proxy
  // refused the credentials, and asking again would only repeat that.
  bool offered = false;
  for (;;) {
    if (aborted_ || !::WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, data,
                                          size, size, 0)) {
      return Fail(Failure(::GetLastError()));
    }
    if (aborted_ || !::WinHttpReceiveResponse(request_.get(), nullptr)) {
      return Fail(Failure(::GetLastError()));
    }
    DWORD code = 0;
    DWORD code_size = sizeof code;
    if (!::WinHttpQueryHeaders(
            request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &code, &code_size, WINHTTP_NO_HEADER_INDEX)) {
      return Fail(Failure(::GetLastError()));
    }
    code_ = static_cast<int>(code);
    if (code_ != 407 || offered || !OfferLogonCredentials(request_.get())) break;
    offered = true;
  }
  if (code_ == 407) proxy_refusal_ = ProxyRefusal(request_.get(), offered);
  DWORD used = 0;
  DWORD used_size = sizeof used;
  const bool told =
      ::WinHttpQueryOption(request_.get(), WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &used_size);
  multiplexed_ = told && (used & WINHTTP_PROTOCOL_FLAG_HTTP2) != 0;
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

std::optional<std::string> WinHttpRequest::QueryHeader(DWORD info) const {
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

}  // namespace kvt
