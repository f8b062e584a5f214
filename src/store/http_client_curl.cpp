// HTTPClient on libcurl.
//
// Each request is one easy handle, and every easy handle of a client is
// driven by one multi handle that belongs to one transport thread (started
// at the client's first request, joined when the client goes). Callers
// never touch libcurl after a request is handed over: the request crosses to
// the transport thread through a queue and curl_multi_wakeup, and its answer
// comes back through the transfer's record under the transfer's own mutex,
// a bounded buffer of body at a time, so that the body can be pulled piece
// by piece (Download copies it through a fixed buffer) while the caller's
// Context is checked. Each crossing costs a wake-up of the other thread, so
// there are as few as the work allows: a wake-up of the transport thread
// that is still on its way covers what callers queue after it, and a
// response whose body was taken whole is let go without one.
//
// Why one multi handle: it has one connection cache, and libcurl shares a
// connection between transfers only within one. A pool of multi handles, one
// per worker, would give N workers N connections, each carrying one request
// at a time, and a player far from the store would wait a round trip per
// file per connection. With one cache, HTTP/2 (offered over TLS through
// ALPN) carries every concurrent request as a stream of one connection
// (CURLPIPE_MULTIPLEX, and CURLOPT_PIPEWAIT so that a burst of first
// requests waits for that connection instead of opening one each), and
// HTTP/1.1 requests take whichever keep-alive connection is idle: never more
// connections than requests in flight. libcurl cannot drive one multi handle
// from several threads (nor share a connection cache across threads through
// a share handle), hence the one thread. TLS sessions, which libcurl keeps
// per easy handle, are shared through a share handle so that a new
// connection resumes its session.
//
// Memory per transfer stays at about kBodyBuffer: when the caller has not
// taken enough of what arrived, the write callback pauses the transfer, and
// the transport thread resumes it (curl_easy_pause belongs to the thread
// that drives the multi handle) once the caller has.
//
// A connection goes back to the cache only when libcurl has seen its
// transfer end; over HTTP/1.1 a transfer removed before that takes its
// connection with it. Callers often stop reading once they have what they
// asked for (Download stops at the signed size, a redirect's body is never
// read), one chunk before libcurl gets to the end of the body, so a response
// that is destroyed early first lets its transfer run to the end, briefly
// and dropping what still comes (see kDrainBytes).
//
// libcurl's own redirect following is off: each hop is a request of its own,
// and FollowRedirects decides whether to send the next one.
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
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
// How long a caller waits for its transfer before checking its Context
// again; bounds how late a cancellation is noticed on a silent socket.
constexpr int kPollMillis = 50;
// What a response destroyed before its transfer ended still takes in to
// keep its connection: normally nothing but the end of the body, already on
// its way. A server that goes on sending or falls silent is not waited for
// past these bounds; its connection is closed instead, which costs one new
// connection, not the request.
constexpr size_t kDrainBytes = 64 * 1024;
constexpr auto kDrainTime = std::chrono::milliseconds(250);
// Connections a client keeps open while idle, to all hosts together: more
// than any number of download workers.
constexpr long kMaxIdleConnections = 256;
// Body bytes a transfer holds for its caller before it pauses: a few of the
// caller's reads (kCopyBufferSize), so that the caller takes several pieces
// per wake-up and the transfer is seldom paused and resumed, each of which
// costs both threads a round of locking and signalling. The transfer is
// resumed once the caller has taken half.
constexpr size_t kBodyBuffer = 4 * kCopyBufferSize;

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

class Transport;

// One request between its caller and the transport thread. Once handed
// over, the easy handle and the fields under "transport thread" belong to
// that thread alone; the fields under "guarded" are read and written under
// mu by both sides. A lock of its own, not the transport's: callers busy
// with their own transfers do not wait on each other.
struct Transfer {
  explicit Transfer(const Context& c) : ctx(c) {}
  ~Transfer() {
    // Only a transfer never handed over still has its handle here.
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const Context ctx;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;

  // Transport thread.
  char errbuf[CURL_ERROR_SIZE] = {};
  // Set once the caller is done with the body: what still comes is counted
  // and dropped, until the transfer ends or drain_until passes.
  bool draining = false;
  size_t drained = 0;
  std::chrono::steady_clock::time_point drain_until;
  // Body bytes taken from libcurl, and the length the answer announced
  // (-1 when it announced none).
  curl_off_t received = 0;
  curl_off_t length = -1;

  // Guarded.
  std::mutex mu;
  std::condition_variable cv;  // told of every change below
  // Body bytes delivered by libcurl: those from chunk_off on are not yet
  // read; about kBodyBuffer at most.
  std::string chunk;
  size_t chunk_off = 0;
  bool body_started = false;
  // Every byte of the announced length has been taken from libcurl, which
  // ends the transfer (its connection back in the cache) within the same
  // pass over its socket.
  bool complete = false;
  // The write callback refused a chunk while the last one waited; only the
  // transport thread may resume the transfer.
  bool paused = false;
  bool resume_asked = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string error_text;  // of a failed transfer
  int code = 0;
  std::string reason;    // of the last status line received
  bool multiplexed = false;  // the last status line was HTTP/2's or later's
  std::string location;  // of the last answer
  bool finished = false;  // out of the multi handle, its easy handle gone

  // The bytes that wait for the caller.
  size_t Pending() const { return chunk.size() - chunk_off; }
};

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
  if (pending > 0 && pending + n > kBodyBuffer) {
    // libcurl keeps this piece and hands it over again once resumed.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (pending == 0) {
    t->chunk.clear();
    t->chunk_off = 0;
  } else if (t->chunk_off >= kBodyBuffer / 2) {
    t->chunk.erase(0, t->chunk_off);
    t->chunk_off = 0;
  }
  t->chunk.append(ptr, n);
  t->received += static_cast<curl_off_t>(n);
  t->complete = t->length >= 0 && t->received >= t->length;
  if (n > 0 && !t->body_started) {
    t->body_started = true;
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->code = static_cast<int>(code);
  }
  lock.unlock();
  // A caller waits only for an empty buffer; telling it of every piece
  // that lands on a full one would cost a wake-up each for nothing. Told
  // after the lock is let go, it does not wake only to wait for the lock.
  if (pending == 0) t->cv.notify_all();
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

// The one multi handle of a client and the thread that drives it.
class Transport {
 public:
  explicit Transport(CURLM* multi) : multi_(multi) {}
  ~Transport() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    // Every response holds the client, so what is left is only transfers
    // released at their end that the thread had not yet seen end.
    while (!running_.empty()) Finish(*running_.begin()->second);
    curl_multi_cleanup(multi_);
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  static Result<std::unique_ptr<Transport>> Start() {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return Fail("http client: cannot create the transport");
    auto transport = std::make_unique<Transport>(multi);
    // Concurrent requests to an HTTP/2 server become streams of one
    // connection (libcurl's default, stated so that it stays so).
    if (const CURLMcode mc = curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        mc != CURLM_OK) {
      return Fail(Sprintf("http client: %s", curl_multi_strerror(mc)));
    }
    // libcurl's default bound on idle connections is four per transfer in
    // the multi handle at that moment; with workers between requests it
    // drops below the workers' own connections, and closing one costs a new
    // connection (and handshake) at the next request. Idle connections are
    // still closed after libcurl's idle limit (CURLOPT_MAXAGE_CONN).
    if (const CURLMcode mc = curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
        mc != CURLM_OK) {
      return Fail(Sprintf("http client: %s", curl_multi_strerror(mc)));
    }
    transport->thread_ = std::thread([t = transport.get()] { t->Run(); });
    return transport;
  }

  // Hands t, its easy handle made, over to the transport thread.
  void Add(std::shared_ptr<Transfer> t) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      to_add_.push_back(std::move(t));
      wake = WakeLocked();
    }
    if (wake) curl_multi_wakeup(multi_);
  }

  // Asks for a paused t to be resumed; t->mu is held. When it answers
  // true, the caller calls Wake once it has let go of t->mu.
  [[nodiscard]] bool AskResumeLocked(const std::shared_ptr<Transfer>& t) {
    t->resume_asked = true;
    std::lock_guard lock(mu_);
    to_resume_.push_back(t);
    return WakeLocked();
  }
  void Wake() { curl_multi_wakeup(multi_); }

  // Ends t for its caller. A transfer whose body has been taken whole ends
  // on its own within the thread's current pass, its connection back in
  // the cache before the thread takes the caller's next request, so
  // nothing waits for it and the thread is not woken for it. Any other is
  // let run to its end first when that is near (see kDrainBytes), and
  // waited for, so that its caller's next request cannot find its
  // connection still busy and open another.
  void Release(const std::shared_ptr<Transfer>& t) {
    std::unique_lock lock(t->mu);
    if (t->finished) return;
    const bool ending = t->done || t->complete;
    bool wake = false;
    {
      std::lock_guard queue_lock(mu_);
      to_release_.push_back(t);
      if (!ending) wake = WakeLocked();
    }
    if (ending) return;
    lock.unlock();
    if (wake) curl_multi_wakeup(multi_);
    lock.lock();
    t->cv.wait(lock, [&] { return t->finished; });
  }

 private:
  // Notes that a caller queued work, and answers whether the thread must be
  // woken for it: only when it waits in (or is about to enter) its poll and
  // no wake-up is on its way yet. A thread at work looks at the queues
  // before it waits again; each wake-up saved is a system call on either
  // side and a pass of the thread.
  bool WakeLocked() {
    queued_ = true;
    if (!asleep_) return false;
    asleep_ = false;
    return true;
  }

  void Run();
  void StartDrain(Transfer& t);
  // Takes t out of the multi handle and frees its easy handle.
  void Finish(Transfer& t);

  CURLM* const multi_;
  std::thread thread_;
  // Taken after a transfer's own lock when both are held.
  std::mutex mu_;
  // Guarded by mu_: what callers handed over since the thread last looked.
  bool stop_ = false;
  bool queued_ = false;  // the queues hold work the thread has not taken
  bool asleep_ = false;  // the thread polls, and nobody has woken it yet
  std::vector<std::shared_ptr<Transfer>> to_add_;
  std::vector<std::shared_ptr<Transfer>> to_resume_;
  std::vector<std::shared_ptr<Transfer>> to_release_;
  // Transport thread: the transfers in the multi handle.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
};

void Transport::Run() {
  std::vector<std::shared_ptr<Transfer>> adds;
  std::vector<std::shared_ptr<Transfer>> resumes;
  std::vector<std::shared_ptr<Transfer>> releases;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      queued_ = false;
      asleep_ = false;
      adds.swap(to_add_);
      resumes.swap(to_resume_);
      releases.swap(to_release_);
    }
    for (const auto& t : adds) {
      if (const CURLMcode mc = curl_multi_add_handle(multi_, t->easy); mc != CURLM_OK) {
        {
          std::lock_guard lock(t->mu);
          t->done = true;
          t->result = CURLE_FAILED_INIT;
          t->error_text = Sprintf("http client: %s", curl_multi_strerror(mc));
        }
        t->cv.notify_all();
        continue;
      }
      running_.emplace(t->easy, t);
    }
    for (const auto& t : resumes) {
      bool resume = false;
      {
        std::lock_guard lock(t->mu);
        resume = t->paused && !t->finished;
        t->paused = false;
        t->resume_asked = false;
      }
      // May hand over the held chunk at once, through OnBody.
      if (resume && curl_easy_pause(t->easy, CURLPAUSE_CONT) != CURLE_OK) Finish(*t);
    }
    for (const auto& t : releases) {
      if (running_.contains(t->easy)) {
        StartDrain(*t);
      } else {
        Finish(*t);  // never added
      }
    }
    adds.clear();
    resumes.clear();
    releases.clear();

    int still_running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi_, &still_running); mc != CURLM_OK) {
      // Only a broken multi handle fails here; every transfer ends with it.
      for (auto it = running_.begin(); it != running_.end();) {
        const std::shared_ptr<Transfer> t = (it++)->second;
        {
          std::lock_guard lock(t->mu);
          t->done = true;
          t->error_text = Sprintf("http client: %s", curl_multi_strerror(mc));
          t->result = CURLE_FAILED_INIT;
        }
        Finish(*t);
      }
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      const auto it = running_.find(m->easy_handle);
      if (it == running_.end()) continue;
      const std::shared_ptr<Transfer> t = it->second;
      {
        std::lock_guard lock(t->mu);
        t->done = true;
        t->result = m->data.result;
        if (t->result != CURLE_OK) {
          t->error_text = t->errbuf[0] != '\0' ? t->errbuf : curl_easy_strerror(t->result);
        }
        if (!t->body_started) {
          long code = 0;
          curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
          t->code = static_cast<int>(code);
        }
      }
      // Its connection went back to the cache as the transfer ended.
      Finish(*t);
    }
    const auto now = std::chrono::steady_clock::now();
    bool draining = false;
    for (auto it = running_.begin(); it != running_.end();) {
      const std::shared_ptr<Transfer> t = (it++)->second;
      if (!t->draining) continue;
      // A server that goes on sending or falls silent is not waited for;
      // its connection is closed instead.
      if (now >= t->drain_until) {
        Finish(*t);
      } else {
        draining = true;
      }
    }
    // libcurl shortens the wait to its own next time-out; a draining
    // transfer needs a look at its deadline.
    const int wait_ms = draining ? kPollMillis : 1000;
    {
      std::lock_guard lock(mu_);
      if (queued_ || stop_) continue;
      asleep_ = true;
    }
    if (curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
    }
  }
}

void Transport::StartDrain(Transfer& t) {
  // A cancelled run waits for nothing; a body far from its end is not worth
  // the wait.
  bool close = t.ctx.Cancelled();
  curl_off_t length = -1;
  curl_off_t received = 0;
  if (!close && curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK && length >= 0 &&
      length - received > static_cast<curl_off_t>(kDrainBytes)) {
    close = true;
  }
  if (close) {
    Finish(t);
    return;
  }
  bool paused = false;
  {
    std::lock_guard lock(t.mu);
    t.draining = true;
    t.drained = t.Pending();
    t.chunk.clear();
    t.chunk_off = 0;
    paused = t.paused;
    t.paused = false;
  }
  t.drain_until = std::chrono::steady_clock::now() + kDrainTime;
  if (paused && curl_easy_pause(t.easy, CURLPAUSE_CONT) != CURLE_OK) Finish(t);
}

void Transport::Finish(Transfer& t) {
  if (t.easy == nullptr) return;
  CURL* easy = t.easy;
  if (running_.contains(easy)) {
    // Taking out a transfer before its end closes its connection over
    // HTTP/1.1, and only resets its stream over HTTP/2.
    curl_multi_remove_handle(multi_, easy);
  }
  curl_easy_cleanup(easy);
  std::shared_ptr<Transfer> keep;  // t lives until its flags are set
  if (const auto it = running_.find(easy); it != running_.end()) {
    keep = std::move(it->second);
    running_.erase(it);
  }
  {
    std::lock_guard lock(t.mu);
    t.easy = nullptr;
    if (!t.done) {
      // Ended before libcurl saw its end: only a released transfer gets
      // here (or one whose resumption failed), and nobody reads it further.
      t.done = true;
      t.result = CURLE_ABORTED_BY_CALLBACK;
      t.error_text = "transfer ended";
    }
    t.finished = true;
  }
  t.cv.notify_all();
}

class CurlClient final : public HTTPClient, public std::enable_shared_from_this<CurlClient> {
 public:
  explicit CurlClient(const HTTPClientOptions& options) : options_(options) {}
  ~CurlClient() override {
    // The transport first: its transfers' easy handles use the share.
    transport_.reset();
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Status Init() {
    share_ = curl_share_init();
    if (share_ == nullptr) return Fail("http client: cannot create the share handle");
    CURLSHcode rc = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::Lock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::Unlock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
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

  bool Multiplexes() const override { return multiplexes_.load(std::memory_order_relaxed); }
  void NoteAnswer(bool multiplexed) const {
    multiplexes_.store(multiplexed, std::memory_order_relaxed);
  }

  CURLSH* share() const { return share_; }
  const HTTPClientOptions& options() const { return options_; }
  const std::string& system_ca_path() const { return system_ca_path_; }

  // The transport, started at the first request so that a client that
  // sends none costs no thread.
  Result<Transport*> transport() const {
    std::lock_guard lock(transport_mu_);
    if (!transport_) {
      TRY_ASSIGN(transport_, Transport::Start());
    }
    return transport_.get();
  }

 private:
  // A POST of *body when body is set, else a GET, with its redirects.
  Result<std::unique_ptr<HTTPResponse>> Send(const Context& ctx, const std::string& url,
                                             const std::vector<std::string>& headers,
                                             std::optional<std::string_view> body) const;

  // The share is used by the transport thread, and by a caller's thread
  // only to free a request that never reached it; the locks are cheap.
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
  mutable std::mutex transport_mu_;
  mutable std::unique_ptr<Transport> transport_;
  mutable std::atomic<bool> multiplexes_{false};
};

class CurlResponse final : public HTTPResponse {
 public:
  CurlResponse(std::shared_ptr<const CurlClient> client, const Context& ctx)
      : client_(std::move(client)), ctx_(ctx) {}
  ~CurlResponse() override {
    if (handed_over_) transport_->Release(t_);
  }
  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  // Sends the request (a POST of *body when body is not null, else a GET)
  // and waits for the answer's status.
  Status Start(const std::string& url, const std::vector<std::string>& headers,
               const std::string_view* body);

  int Code() const override { return code_; }
  std::string StatusText() const override { return StatusLine(code_, reason_); }

  Result<size_t> Read(std::span<char> buf) override;

  // The answer's Location header, as sent; "" when it had none.
  const std::string& location() const { return location_; }

 private:
  // The failure that ended the transfer; t_'s lock is held.
  Error TransferErrorLocked() const;

  std::shared_ptr<const CurlClient> client_;
  Context ctx_;
  Transport* transport_ = nullptr;
  std::shared_ptr<Transfer> t_;
  bool handed_over_ = false;

  std::string method_;  // "GET" or "POST", for error texts
  std::string url_;

  int code_ = 0;
  std::string reason_;
  std::string location_;
};

Status CurlResponse::Start(const std::string& url, const std::vector<std::string>& headers,
                           const std::string_view* body) {
  method_ = body != nullptr ? "POST" : "GET";
  url_ = url;
  TRY_ASSIGN(transport_, client_->transport());
  t_ = std::make_shared<Transfer>(ctx_);
  CURL* easy = t_->easy = curl_easy_init();
  if (easy == nullptr) return Fail("http client: cannot create a request");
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
    curl_slist* next = curl_slist_append(t_->headers, h.c_str());
    if (next == nullptr) return Fail("http client: out of memory");
    t_->headers = next;
  }

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, t_->errbuf);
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
  // The transport thread must not be interrupted by the signals libcurl
  // would use for name-lookup time-outs.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/2 comes from libcurl's default, CURL_HTTP_VERSION_2TLS: offered
  // through ALPN over TLS, HTTP/1.1 over plain http (no h2c upgrade, which
  // servers seldom offer and proxies break). Over TLS, a request that finds
  // the connection to its host still being made waits to learn whether it
  // can be a stream of that one rather than opening another; over plain
  // http there is nothing to learn but the cost of a round trip.
  if (url.size() >= 6 && std::equal(url.begin(), url.begin() + 6, "https:", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    set(CURLOPT_PIPEWAIT, 1L);
  }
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
  if (t_->headers != nullptr) set(CURLOPT_HTTPHEADER, t_->headers);
  Transfer* self = t_.get();
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, self);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, self);
  set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  set(CURLOPT_XFERINFODATA, self);
  set(CURLOPT_NOPROGRESS, 0L);
  if (rc != CURLE_OK) return Fail(Sprintf("http client: %s", curl_easy_strerror(rc)));

  transport_->Add(t_);
  handed_over_ = true;
  std::unique_lock lock(t_->mu);
  while (!t_->body_started && !t_->done) {
    if (ctx_.Cancelled()) return Fail(Error::Cancelled());
    t_->cv.wait_for(lock, std::chrono::milliseconds(kPollMillis));
  }
  // An answer whose status arrived but whose body failed is still an
  // answer; the failure shows when the body is read.
  if (!t_->body_started && t_->result != CURLE_OK) return Fail(TransferErrorLocked());
  code_ = t_->code;
  reason_ = t_->reason;
  location_ = t_->location;
  client_->NoteAnswer(t_->multiplexed);
  return {};
}

Error CurlResponse::TransferErrorLocked() const {
  if (ctx_.Cancelled() && (t_->result == CURLE_ABORTED_BY_CALLBACK || !t_->done)) {
    return Error::Cancelled();
  }
  const Error err = Errorf("%s %s: %s", method_, url_, t_->error_text);
  return IsPermanent(t_->result) ? err : Error::Retryable(err);
}

Result<size_t> CurlResponse::Read(std::span<char> buf) {
  std::unique_lock lock(t_->mu);
  for (;;) {
    if (t_->Pending() > 0) {
      const size_t n = std::min(buf.size(), t_->Pending());
      std::memcpy(buf.data(), t_->chunk.data() + t_->chunk_off, n);
      t_->chunk_off += n;
      if (t_->Pending() <= kBodyBuffer / 2 && t_->paused && !t_->resume_asked &&
          transport_->AskResumeLocked(t_)) {
        lock.unlock();
        transport_->Wake();
      }
      return n;
    }
    if (t_->done) {
      if (t_->result != CURLE_OK) return Fail(TransferErrorLocked());
      return size_t{0};
    }
    if (ctx_.Cancelled()) return Fail(Error::Cancelled());
    t_->cv.wait_for(lock, std::chrono::milliseconds(kPollMillis));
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
