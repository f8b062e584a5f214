#include "store/curl_transfer.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/format.h"
#include "store/http_transport.h"

namespace kvt {
namespace {

// The server's certificate failed verification: its chain leads to no
// trusted authority, it names another host, it has expired, its issuer
// check failed.
bool IsUntrustedCertificate(CURLcode rc) {
  return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_ISSUER_ERROR;
}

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

}  // namespace

size_t OnBody(char* ptr, size_t size, size_t nmemb, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t n = size * nmemb;
  if (t->draining) {
    t->drained += n;
    // Any other count than n fails the transfer, closing its connection.
    return t->drained > kDrainBytes ? 0 : n;
  }
  if (t->received == 0) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
      t->length = length;
    }
  }
  std::unique_lock lock(t->mu);
  const size_t pending = t->Pending();
  if (pending > 0 && pending + n + t->unread.load(std::memory_order_relaxed) > t->hold) {
    // libcurl keeps this piece and hands it over again once resumed.
    t->paused = true;
    if (t->HandOverLocked()) t->wake_due = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->chunk.append(ptr, n);
  t->received += static_cast<curl_off_t>(n);
  t->complete = t->length >= 0 && t->received >= t->length;
  if (n > 0 && !t->body_started) {
    t->body_started = true;
    TakeStatusLocked(*t);
  }
  if (!t->HandOverLocked()) return n;
  if (!t->complete) {
    // Told at the end of the transport thread's pass (CurlMulti::WakeCallers).
    t->wake_due = true;
    return n;
  }
  // The body's last bytes: its caller's next request waits for it, and
  // the connection is free for that request within this pass.
  lock.unlock();
  t->cv.notify_all();
  return n;
}

size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* self) {
  auto* t = static_cast<Transfer*>(self);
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
    std::lock_guard lock(t->mu);
    t->reason.assign(rest);
    t->multiplexed = line.starts_with("HTTP/2") || line.starts_with("HTTP/3");
    // An interim answer (100 Continue) may come first; only the last
    // answer's headers count.
    t->location.clear();
  } else if (line.size() > 9 && std::equal(line.begin(), line.begin() + 9, "location:",
                                            [](char a, char b) {
                                              return std::tolower(static_cast<unsigned char>(a)) == b;
                                            })) {
    line.remove_prefix(9);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    std::lock_guard lock(t->mu);
    t->location.assign(line);
  }
  return n;
}

int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Called regularly while the transfer runs; a non-zero answer aborts it.
  // A transfer that waits on a silent socket is not called back, which is
  // why its caller checks the Context as well.
  return static_cast<Transfer*>(self)->ctx.Cancelled() ? 1 : 0;
}

void TakeStatusLocked(Transfer& t) {
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code == 0 && t.result != CURLE_OK) {
    long tunnel = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    if (tunnel == 407) {
      code = tunnel;
      t.result = CURLE_OK;
      t.error_text.clear();
      t.reason.clear();
    }
  }
  t.code = static_cast<int>(code);
  if (code != 407) return;
  // The address libcurl connected to last is the proxy's.
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &port);
  if (ip == nullptr || *ip == '\0') {
    t.proxy_refusal = "from the proxy";
    return;
  }
  const std::string_view host(ip);
  t.proxy_refusal = host.find(':') == std::string_view::npos
                        ? Sprintf("from proxy %s:%d", host, port)
                        : Sprintf("from proxy [%s]:%d", host, port);
}

Error TransferFailureLocked(const Transfer& t) {
  if (t.ctx.Cancelled() && (t.result == CURLE_ABORTED_BY_CALLBACK || !t.done)) {
    return Error::Cancelled();
  }
  if (IsUntrustedCertificate(t.result)) return UntrustedCertificate(t.error_text);
  const Error err(t.error_text);
  return IsPermanent(t.result) ? err : Error::Retryable(err);
}

}  // namespace kvt
