// HTTPTransport on libcurl: each hop is one easy handle, handed over to the
// client's one multi handle and transport thread (CurlMulti), with libcurl's
// own redirect following off. TLS sessions, which libcurl keeps per easy
// handle, are shared through a share handle so that a new connection
// resumes its session.
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "store/curl_body.h"
#include "store/curl_ca.h"
#include "store/curl_multi.h"
#include "store/curl_transfer.h"
#include "store/http_transport.h"

namespace kvt {
namespace {

Status GlobalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  // libcurl's global set-up must not run beside other libcurl calls.
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Fail(Sprintf("http client: %s", curl_easy_strerror(rc)));
  return {};
}

class CurlTransport final : public HTTPTransport {
 public:
  explicit CurlTransport(const HTTPClientOptions& options) : options_(options) {}
  ~CurlTransport() override {
    // The multi handle first: its transfers' easy handles use the share.
    multi_.reset();
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Status Init() {
    share_ = curl_share_init();
    if (share_ == nullptr) return Fail("http client: cannot create the share handle");
    CURLSHcode rc = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::Lock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::Unlock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    if (rc == CURLSHE_OK) {
      rc = curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    if (rc != CURLSHE_OK) return Fail(Sprintf("http client: %s", curl_share_strerror(rc)));
    return {};
  }

  Result<TransportAnswer> Send(const Context& ctx, const TransportRequest& request) override;

 private:
  // The multi handle and its thread, started at the first request so that
  // a client that sends none costs no thread.
  Result<CurlMulti*> multi() {
    std::lock_guard lock(multi_mu_);
    if (!multi_) {
      TRY_ASSIGN(multi_, CurlMulti::Start());
    }
    return multi_.get();
  }

  // The share is used by the transport thread, and by a caller's thread
  // only to free a request that never reached it; the locks are cheap.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlTransport*>(self)->locks_[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlTransport*>(self)->locks_[static_cast<size_t>(data)].unlock();
  }

  HTTPClientOptions options_;
  std::string proxy_url_ = "http://" + options_.proxy;
  std::string system_ca_path_ = SystemCAPath();
  CURLSH* share_ = nullptr;
  // One lock per kind of shared data, as libcurl asks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex multi_mu_;
  std::unique_ptr<CurlMulti> multi_;
};

Result<TransportAnswer> CurlTransport::Send(const Context& ctx, const TransportRequest& request) {
  TRY_ASSIGN(CurlMulti* multi, multi());
  auto t = std::make_shared<Transfer>(ctx);
  if (options_.paced_reads) t->hold = kPacedBodyBuffer;
  CURL* easy = t->easy = curl_easy_init();
  if (easy == nullptr) return Fail("http client: cannot create a request");
  std::vector<std::string> all = request.headers;
  // libcurl holds a larger POST body back until the server answers
  // "100 Continue", or a second has passed; small JSON requests gain
  // nothing from that round trip.
  if (request.post) all.emplace_back("Expect:");
  for (const std::string& h : all) {
    curl_slist* next = curl_slist_append(t->headers, h.c_str());
    if (next == nullptr) return Fail("http client: out of memory");
    t->headers = next;
  }

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, t->errbuf);
  set(CURLOPT_URL, request.url.text.c_str());
  if (request.post) {
    set(CURLOPT_POST, 1L);
    // The size first: COPYPOSTFIELDS copies that many bytes, so a body may
    // hold zero bytes.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_COPYPOSTFIELDS, request.body.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (const auto ms = options_.timeout.count(); ms > 0) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  set(CURLOPT_SHARE, share_);
  // The transport thread must not be interrupted by the signals libcurl
  // would use for name-lookup time-outs.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/2 comes from libcurl's default, CURL_HTTP_VERSION_2TLS: offered
  // through ALPN over TLS, HTTP/1.1 over plain http (no h2c upgrade, which
  // servers seldom offer and proxies break). Over TLS, a request that finds
  // the connection to its host still being made waits to learn whether it
  // can be a stream of that one rather than opening another; over plain
  // http there is nothing to learn but the cost of a round trip. A client
  // made without HTTP/2 asks for HTTP/1.1 everywhere (see
  // HTTPClientOptions::http2).
  if (!options_.http2) {
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  } else if (request.url.scheme == "https") {
    set(CURLOPT_PIPEWAIT, 1L);
  }
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall.count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  // What libcurl reads from a socket at once, and hands over in one piece:
  // a connection carrying a large body reads it in a few calls each pass
  // rather than many.
  set(CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
  // A proxy tunnel's own "200 Connection established" is not the answer.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options_.proxy.empty()) set(CURLOPT_PROXY, proxy_url_.c_str());
  if (!options_.user_agent.empty()) {
    set(CURLOPT_USERAGENT, options_.user_agent.c_str());
  }
  if (!options_.ca_file.empty()) {
    // CURLOPT_CAINFO alone would replace the system's bundle; the system's
    // certificate folder beside it keeps those authorities trusted too.
    set(CURLOPT_CAINFO, options_.ca_file.c_str());
    if (!system_ca_path_.empty() && options_.ca_dir.empty()) {
      set(CURLOPT_CAPATH, system_ca_path_.c_str());
    }
  }
  // In place of the system's folder; libcurl's bundle (or ca_file) stays.
  if (!options_.ca_dir.empty()) set(CURLOPT_CAPATH, options_.ca_dir.c_str());
  if (t->headers != nullptr) set(CURLOPT_HTTPHEADER, t->headers);
  Transfer* self = t.get();
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, self);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, self);
  set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  set(CURLOPT_XFERINFODATA, self);
  set(CURLOPT_NOPROGRESS, 0L);
  if (rc != CURLE_OK) return Fail(Sprintf("http client: %s", curl_easy_strerror(rc)));

  multi->Add(t);
  // From here on the transport thread owns the transfer, and the body ends
  // it on every way out.
  auto body = std::make_unique<CurlBody>(*multi, t);
  std::unique_lock lock(t->mu);
  while (!t->body_started && !t->done) {
    if (ctx.Cancelled()) return Fail(Error::Cancelled());
    t->AwaitLocked(lock);
  }
  // An answer whose status arrived but whose body failed is still an
  // answer; the failure shows when the body is read.
  if (!t->body_started && t->result != CURLE_OK) return Fail(TransferFailureLocked(*t));
  TransportAnswer answer{.code = t->code,
                         .reason = t->reason,
                         .location = t->location,
                         .multiplexed = t->multiplexed,
                         .proxy_refusal = t->proxy_refusal,
                         .body = std::move(body)};
  return answer;
}

}  // namespace

Result<std::shared_ptr<HTTPTransport>> NewHTTPTransport(const HTTPClientOptions& options) {
  if (!options.ca_file.empty()) {
    // libcurl reads the file only at each new connection.
    if (Status ok = CheckCAFile(options.ca_file); !ok) {
      return Fail(Sprintf("CA file %s: %s", options.ca_file, ok.error().text()));
    }
  }
  if (!options.ca_dir.empty()) {
    if (Status ok = CheckCADir(options.ca_dir); !ok) {
      return Fail(Sprintf("CA folder %s: %s", options.ca_dir, ok.error().text()));
    }
  }
  TRY(GlobalInit());
  auto transport = std::make_shared<CurlTransport>(options);
  TRY(transport->Init());
  return std::shared_ptr<HTTPTransport>(std::move(transport));
}

}  // namespace kvt
