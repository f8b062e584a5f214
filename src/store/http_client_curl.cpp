// HTTPClient on libcurl.
//
// Each request is one easy handle driven by a multi handle, so that the body
// can be pulled piece by piece (Download copies it through a fixed buffer)
// and the caller's Context can be checked while the transfer waits.
//
// Connection reuse: libcurl does not support a connection cache shared
// through a share handle by transfers running on several threads at once
// (CURL_LOCK_DATA_CONNECT is documented as unsupported there and crashes in
// practice). Instead every multi handle keeps its own cache, and the client
// keeps the idle multi handles in a pool: a request borrows one, with the
// connections it holds, and returns it when done. Concurrent requests thus
// never touch the same cache, and the pool grows to the number of workers.
// Resolved names and TLS sessions, which libcurl does share safely, live in
// one share handle used by every request.
//
// A connection goes back to its multi handle's cache only when libcurl has
// seen its transfer end; a transfer removed before that takes its connection
// with it. Callers often stop reading once they have what they asked for
// (Download stops at the signed size, a redirect's body is never read), one
// chunk before libcurl gets to the end of the body, so a response that is
// destroyed early first lets its transfer run to the end, briefly and
// dropping what still comes (see kDrainBytes). With every transfer ending
// that way a worker's multi handle keeps its connection, and N workers need
// N connections per host for the whole run, over HTTP/1.1 and HTTP/2 alike.
//
// libcurl's own redirect following is off: each hop is a request of its own,
// and FollowRedirects decides whether to send the next one.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "store/follow_redirects.h"
#include "store/http_client.h"
#include "store/user_agent.h"

namespace kvt {
namespace {

// Downloads have no overall time-out (a large object over a slow line may
// take hours); instead a connection that cannot be made within
// kConnectTimeoutMs and a transfer that moves less than 1 byte per second
// over the client's stall limit (60 s unless HTTPClientOptions says
// otherwise) are given up, and then retried like any transport failure. A
// client made with a time-out adds it.
constexpr long kConnectTimeoutMs = 30'000;
// How long one wait for network activity may last before the Context is
// checked again; bounds how late a cancellation is noticed.
constexpr int kPollMillis = 50;
// What a response destroyed before its transfer ended still takes in to
// keep its connection: normally nothing but the end of the body, already on
// its way. A server that goes on sending or falls silent is not waited for
// past these bounds; its connection is closed instead, which costs one new
// connection, not the request.
constexpr size_t kDrainBytes = 64 * 1024;
constexpr auto kDrainTime = std::chrono::milliseconds(250);

// Failures that every new attempt meets again: the server's certificate
// fails verification (or the trust store cannot be read), or the request
// cannot be made at all. Every other failure (no connection, a reset, a
// stall, a body cut short) may pass, and is marked retryable.
bool IsPermanent(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return true;
    default:
      return false;
  }
}

Status GlobalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  // libcurl's global set-up must not run beside other libcurl calls.
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Fail(Sprintf("http client: %s", curl_easy_strerror(rc)));
  return {};
}

// The hashed certificate folder of the system's trust store: libcurl's
// built-in one, else the folder of its built-in bundle (Debian's
// /etc/ssl/certs holds both the bundle and the hashed links). Empty when
// libcurl names neither.
std::string SystemCAPath() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->age < CURLVERSION_NINTH) return "/etc/ssl/certs";
  if (info->capath != nullptr && *info->capath != '\0') return info->capath;
  if (info->cainfo != nullptr) {
    const std::string bundle = info->cainfo;
    const size_t slash = bundle.rfind('/');
    if (slash != std::string::npos && slash > 0) return bundle.substr(0, slash);
  }
  return "";
}

class CurlClient final : public HTTPClient, public std::enable_shared_from_this<CurlClient> {
 public:
  explicit CurlClient(const HTTPClientOptions& options) : options_(options) {}
  ~CurlClient() override {
    for (CURLM* m : idle_) curl_multi_cleanup(m);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Status Init() {
    share_ = curl_share_init();
    if (share_ == nullptr) return Fail("http client: cannot create the share handle");
    CURLSHcode rc = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::Lock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::Unlock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (rc == CURLSHE_OK) {
      rc = curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    if (rc != CURLSHE_OK) return Fail(Sprintf("http client: %s", curl_share_strerror(rc)));
    return {};
  }

  Result<std::unique_ptr<HTTPResponse>> Get(const Context& ctx, const std::string& url,
                                            const std::vector<std::string>& headers) const override;
  Result<std::unique_ptr<HTTPResponse>> Post(const Context& ctx, const std::string& url,
                                             const std::vector<std::string>& headers,
                                             std::string_view body) const override;

  CURLSH* share() const { return share_; }
  const HTTPClientOptions& options() const { return options_; }
  const std::string& system_ca_path() const { return system_ca_path_; }

  // A multi handle with the connections it keeps, or nullptr when none can
  // be made.
  CURLM* TakeMulti() const {
    {
      std::lock_guard lock(pool_mu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }

  void ReturnMulti(CURLM* m) const {
    std::lock_guard lock(pool_mu_);
    idle_.push_back(m);
  }

 private:
  // A POST of *body when body is set, else a GET, with its redirects.
  Result<std::unique_ptr<HTTPResponse>> Send(const Context& ctx, const std::string& url,
                                             const std::vector<std::string>& headers,
                                             std::optional<std::string_view> body) const;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlClient*>(self)->locks_[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlClient*>(self)->locks_[static_cast<size_t>(data)].unlock();
  }

  HTTPClientOptions options_;
  std::string system_ca_path_ = SystemCAPath();
  CURLSH* share_ = nullptr;
  // One lock per kind of shared data, as libcurl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  mutable std::mutex pool_mu_;
  mutable std::vector<CURLM*> idle_;
};

class CurlResponse final : public HTTPResponse {
 public:
  CurlResponse(std::shared_ptr<const CurlClient> client, const Context& ctx)
      : client_(std::move(client)), ctx_(ctx) {}

  ~CurlResponse() override {
    if (multi_ != nullptr && easy_ != nullptr) {
      DrainToEnd();
      curl_multi_remove_handle(multi_, easy_);
    }
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    if (multi_ != nullptr) client_->ReturnMulti(multi_);
  }

  // Sends the request (a POST of *body when body is set, else a GET) and
  // waits until the final answer's status is known: its first body bytes
  // arrived, or the transfer ended.
  Status Start(const std::string& url, const std::vector<std::string>& headers,
               const std::string_view* body);

  int Code() const override { return code_; }

  std::string StatusText() const override { return StatusLine(code_, reason_); }

  Result<size_t> Read(std::span<char> buf) override;

  // The answer's Location header, as sent; "" when it had none.
  const std::string& location() const { return location_; }

 private:
  static size_t OnBody(char* ptr, size_t size, size_t nmemb, void* self);
  static size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  bool HasPending() const { return pending_off_ < pending_.size(); }
  // Lets the transfer run until it delivers body bytes, ends, or the wait
  // for network activity times out.
  Status Pump();
  // The failure that ended the transfer.
  Error TransferError() const;
  // Lets an unfinished transfer run to its end, within kDrainBytes and
  // kDrainTime, so that its connection stays open for the next request.
  void DrainToEnd();

  std::shared_ptr<const CurlClient> client_;
  Context ctx_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // Body bytes delivered by libcurl and not yet read: at most one chunk.
  // While they wait, the transfer is paused, so memory stays bounded.
  std::string pending_;
  size_t pending_off_ = 0;
  bool paused_ = false;
  bool body_started_ = false;
  // Set once the caller is done with the body: what still comes is counted
  // and dropped.
  bool draining_ = false;
  size_t drained_ = 0;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool cancelled_ = false;

  std::string method_;  // "GET" or "POST", for error texts
  std::string url_;

  int code_ = 0;
  std::string reason_;  // of the last status line received
  std::string location_;
};

size_t CurlResponse::OnBody(char* ptr, size_t size, size_t nmemb, void* self) {
  auto* r = static_cast<CurlResponse*>(self);
  const size_t n = size * nmemb;
  if (r->draining_) {
    r->drained_ += n;
    // Any other count than n fails the transfer, closing its connection.
    return r->drained_ > kDrainBytes ? 0 : n;
  }
  if (r->HasPending()) {
    // libcurl keeps this chunk and hands it over again once unpaused.
    r->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  r->pending_.assign(ptr, n);
  r->pending_off_ = 0;
  if (n > 0) r->body_started_ = true;
  return n;
}

size_t CurlResponse::OnHeader(char* ptr, size_t size, size_t nmemb, void* self) {
  auto* r = static_cast<CurlResponse*>(self);
  const size_t n = size * nmemb;
  std::string_view line(ptr, n);
  // A status line: "HTTP/1.1 503 Service Unavailable", or "HTTP/2 200" with
  // no reason at all. Every answer on the way (redirects) starts with one;
  // the last one is the final answer's.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    std::string_view rest;
    if (const size_t sp = line.find(' '); sp != std::string_view::npos) rest = line.substr(sp + 1);
    // rest: the three-digit code, then optionally a blank and the reason.
    rest = rest.substr(std::min<size_t>(3, rest.size()));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    r->reason_.assign(rest);
    // An interim answer (100 Continue) may come first; only the last
    // answer's headers count.
    r->location_.clear();
  } else if (line.size() > 9 && std::equal(line.begin(), line.begin() + 9, "location:",
                                            [](char a, char b) {
                                              return std::tolower(static_cast<unsigned char>(a)) == b;
                                            })) {
    line.remove_prefix(9);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    r->location_.assign(line);
  }
  return n;
}

int CurlResponse::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Called regularly while the transfer runs, including while it waits for
  // a connection or for data; a non-zero answer aborts the transfer.
  return static_cast<CurlResponse*>(self)->ctx_.Cancelled() ? 1 : 0;
}

Status CurlResponse::Start(const std::string& url, const std::vector<std::string>& headers,
                           const std::string_view* body) {
  method_ = body != nullptr ? "POST" : "GET";
  url_ = url;
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return Fail("http client: cannot create a request");
  for (const std::string& h : headers) {
    // A line end inside a header would let a value (say, a token from a
    // server) add header lines of its own. The value itself may be a secret
    // and stays out of the message.
    if (h.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(Errorf("http client: invalid value for header %q", h.substr(0, h.find(':'))));
    }
  }
  std::vector<std::string> all = headers;
  // libcurl holds a larger POST body back until the server answers
  // "100 Continue", or a second has passed; small JSON requests gain
  // nothing from that round trip.
  if (body != nullptr) all.emplace_back("Expect:");
  for (const std::string& h : all) {
    curl_slist* next = curl_slist_append(headers_, h.c_str());
    if (next == nullptr) return Fail("http client: out of memory");
    headers_ = next;
  }

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_URL, url.c_str());
  if (body != nullptr) {
    set(CURLOPT_POST, 1L);
    // The size first: COPYPOSTFIELDS copies that many bytes, so a body may
    // hold zero bytes.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    set(CURLOPT_COPYPOSTFIELDS, body->data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (const auto ms = client_->options().timeout.count(); ms > 0) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  set(CURLOPT_SHARE, client_->share());
  // Worker threads must not be interrupted by the signals libcurl would use
  // for name-lookup time-outs.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(client_->options().stall.count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_BUFFERSIZE, static_cast<long>(kCopyBufferSize));
  // A proxy tunnel's own "200 Connection established" is not the answer.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!client_->options().user_agent.empty()) {
    set(CURLOPT_USERAGENT, client_->options().user_agent.c_str());
  }
  if (!client_->options().ca_file.empty()) {
    // CURLOPT_CAINFO alone would replace the system's bundle; the system's
    // certificate folder beside it keeps those authorities trusted too.
    set(CURLOPT_CAINFO, client_->options().ca_file.c_str());
    if (!client_->system_ca_path().empty()) set(CURLOPT_CAPATH, client_->system_ca_path().c_str());
  }
  if (headers_ != nullptr) set(CURLOPT_HTTPHEADER, headers_);
  set(CURLOPT_WRITEFUNCTION, &CurlResponse::OnBody);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_HEADERFUNCTION, &CurlResponse::OnHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_XFERINFOFUNCTION, &CurlResponse::OnProgress);
  set(CURLOPT_XFERINFODATA, this);
  set(CURLOPT_NOPROGRESS, 0L);
  if (rc != CURLE_OK) return Fail(Sprintf("http client: %s", curl_easy_strerror(rc)));

  multi_ = client_->TakeMulti();
  if (multi_ == nullptr) return Fail("http client: cannot create a transfer");
  if (const CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
    CURLM* m = multi_;
    multi_ = nullptr;  // the handle was not added; nothing to remove
    client_->ReturnMulti(m);
    return Fail(Sprintf("http client: %s", curl_multi_strerror(mc)));
  }

  while (!body_started_ && !done_) TRY(Pump());
  // An answer whose status arrived but whose body failed is still an
  // answer; the failure shows when the body is read.
  if (!body_started_ && (cancelled_ || result_ != CURLE_OK)) return Fail(TransferError());
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  code_ = static_cast<int>(code);
  return {};
}

Status CurlResponse::Pump() {
  int running = 0;
  CURLMcode mc = curl_multi_perform(multi_, &running);
  if (mc != CURLM_OK) return Fail(Sprintf("http client: %s", curl_multi_strerror(mc)));
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
      done_ = true;
      result_ = m->data.result;
    }
  }
  if (done_ || HasPending()) return {};
  // The progress callback aborts a running transfer, but a transfer that
  // waits on a silent socket is checked here as well.
  if (ctx_.Cancelled()) {
    done_ = true;
    cancelled_ = true;
    return {};
  }
  mc = curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
  if (mc != CURLM_OK) return Fail(Sprintf("http client: %s", curl_multi_strerror(mc)));
  return {};
}

Error CurlResponse::TransferError() const {
  if (cancelled_ || (result_ == CURLE_ABORTED_BY_CALLBACK && ctx_.Cancelled())) {
    return Error::Cancelled();
  }
  const Error err = Errorf("%s %s: %s", method_, url_,
                           errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(result_));
  return IsPermanent(result_) ? err : Error::Retryable(err);
}

void CurlResponse::DrainToEnd() {
  if (done_ || ctx_.Cancelled()) return;
  curl_off_t length = -1;
  curl_off_t received = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && length >= 0 &&
      length - received > static_cast<curl_off_t>(kDrainBytes)) {
    return;
  }
  draining_ = true;
  drained_ = pending_.size() - pending_off_;
  pending_.clear();
  pending_off_ = 0;
  if (paused_) {
    paused_ = false;
    if (curl_easy_pause(easy_, CURLPAUSE_CONT) != CURLE_OK) return;
  }
  const auto until = std::chrono::steady_clock::now() + kDrainTime;
  while (!done_ && drained_ <= kDrainBytes && std::chrono::steady_clock::now() < until) {
    if (!Pump()) return;
  }
}

Result<size_t> CurlResponse::Read(std::span<char> buf) {
  for (;;) {
    if (HasPending()) {
      const size_t n = std::min(buf.size(), pending_.size() - pending_off_);
      std::memcpy(buf.data(), pending_.data() + pending_off_, n);
      pending_off_ += n;
      return n;
    }
    if (paused_) {
      // May hand over the held chunk at once, through OnBody.
      paused_ = false;
      if (const CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT); rc != CURLE_OK) {
        return Fail(Error(curl_easy_strerror(rc)));
      }
      continue;
    }
    if (done_) {
      if (cancelled_ || result_ != CURLE_OK) return Fail(TransferError());
      return size_t{0};
    }
    TRY(Pump());
  }
}

Result<std::unique_ptr<HTTPResponse>> CurlClient::Get(
    const Context& ctx, const std::string& url, const std::vector<std::string>& headers) const {
  return Send(ctx, url, headers, std::nullopt);
}

Result<std::unique_ptr<HTTPResponse>> CurlClient::Post(const Context& ctx, const std::string& url,
                                                       const std::vector<std::string>& headers,
                                                       std::string_view body) const {
  return Send(ctx, url, headers, body);
}

Result<std::unique_ptr<HTTPResponse>> CurlClient::Send(
    const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
    std::optional<std::string_view> body) const {
  return FollowRedirects(
      {.url = url, .post = body.has_value(), .headers = headers},
      [&](const Hop& hop) -> Result<HopAnswer> {
        auto resp = std::make_unique<CurlResponse>(shared_from_this(), ctx);
        TRY(resp->Start(hop.url, hop.headers, hop.post ? &*body : nullptr));
        std::string location = resp->location();
        return HopAnswer{std::move(resp), std::move(location)};
      });
}

}  // namespace

Result<std::shared_ptr<HTTPClient>> HTTPClient::New(const HTTPClientOptions& options) {
  TRY(CheckUserAgent(options.user_agent));
  if (!options.ca_file.empty()) {
    // libcurl reads the file only at each new connection.
    if (Status ok = CheckCAFile(options.ca_file); !ok) {
      return Fail(Sprintf("CA file %s: %s", options.ca_file, ok.error().text()));
    }
  }
  TRY(GlobalInit());
  auto client = std::make_shared<CurlClient>(options);
  TRY(client->Init());
  return std::shared_ptr<HTTPClient>(std::move(client));
}

Status CheckCAFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(std::strerror(errno));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(std::strerror(errno));
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Fail("no PEM certificate in the file");
  }
  return {};
}

Result<URL> ParseURL(std::string_view text) {
  TRY(GlobalInit());
  using Handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
  Handle u(curl_url(), &curl_url_cleanup);
  if (!u) return Fail("out of memory");
  const std::string t(text);
  // Any scheme parses here; the caller decides which it accepts.
  if (const CURLUcode rc =
          curl_url_set(u.get(), CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Fail(Error(curl_url_strerror(rc)));
  }
  auto get = [&](CURLU* h, CURLUPart part) -> Result<std::string> {
    char* s = nullptr;
    const CURLUcode rc = curl_url_get(h, part, &s, 0);
    if (rc != CURLUE_OK) return Fail(Error(curl_url_strerror(rc)));
    std::string out(s);
    curl_free(s);
    return out;
  };
  URL url;
  TRY_ASSIGN(url.scheme, get(u.get(), CURLUPART_SCHEME));
  TRY_ASSIGN(url.path, get(u.get(), CURLUPART_PATH));
  TRY_ASSIGN(url.text, get(u.get(), CURLUPART_URL));
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The origin: the same URL reduced to the path "/", less that slash.
  Handle o(curl_url_dup(u.get()), &curl_url_cleanup);
  if (!o) return Fail("out of memory");
  if (curl_url_set(o.get(), CURLUPART_PATH, "/", 0) != CURLUE_OK ||
      curl_url_set(o.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(o.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return Fail("out of memory");
  }
  TRY_ASSIGN(url.origin, get(o.get(), CURLUPART_URL));
  if (url.origin.ends_with('/')) url.origin.pop_back();
  return url;
}

}  // namespace kvt
