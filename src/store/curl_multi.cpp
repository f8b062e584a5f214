#include "store/curl_multi.h"

#include <chrono>

#include "base/format.h"
#include "store/http_transport.h"

namespace kvt {
namespace {

// Connections a client keeps open while idle, to all hosts together: more
// than any number of download workers.
constexpr long kMaxIdleConnections = 256;

}  // namespace

CurlMulti::~CurlMulti() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
  // Every body holds the client's transport, so what is left is only
  // transfers released at their end that the thread had not yet seen end.
  while (!running_.empty()) Finish(running_.begin()->second);
  woken_.clear();  // nobody waits for these
  curl_multi_cleanup(multi_);
}

Result<std::unique_ptr<CurlMulti>> CurlMulti::Start() {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return Fail("http client: cannot create the transport");
  auto transport = std::make_unique<CurlMulti>(multi);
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

void CurlMulti::Add(std::shared_ptr<Transfer> t) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    to_add_.push_back(std::move(t));
    wake = WakeLocked();
  }
  if (wake) curl_multi_wakeup(multi_);
}

bool CurlMulti::AskResumeLocked(const std::shared_ptr<Transfer>& t) {
  t->resume_asked = true;
  std::lock_guard lock(mu_);
  to_resume_.push_back(t);
  return WakeLocked();
}

void CurlMulti::Release(const std::shared_ptr<Transfer>& t) {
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

bool CurlMulti::WakeLocked() {
  queued_ = true;
  if (!asleep_) return false;
  asleep_ = false;
  return true;
}

void CurlMulti::Tick(std::chrono::steady_clock::time_point now) {
  for (auto it = running_.begin(); it != running_.end();) {
    const std::shared_ptr<Transfer> t = (it++)->second;
    if (t->draining) {
      // A server that goes on sending or falls silent is not waited for;
      // its connection is closed instead.
      if (now >= t->drain_until) Finish(t);
      continue;
    }
    std::lock_guard lock(t->mu);
    if (t->TickLocked()) t->wake_due = true;
  }
}

void CurlMulti::WakeCallers() {
  for (const auto& [easy, t] : running_) {
    if (!t->wake_due) continue;
    t->wake_due = false;
    t->cv.notify_all();
  }
  for (const auto& t : woken_) t->cv.notify_all();
  woken_.clear();
}

void CurlMulti::Run() {
  auto next_tick = std::chrono::steady_clock::now();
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
          t->waiting = false;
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
      if (resume && curl_easy_pause(t->easy, CURLPAUSE_CONT) != CURLE_OK) Finish(t);
    }
    for (const auto& t : releases) {
      if (running_.contains(t->easy)) {
        StartDrain(t);
      } else {
        Finish(t);  // never added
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
        Finish(t);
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
        if (!t->body_started) TakeStatusLocked(*t);
      }
      // Its connection went back to the cache as the transfer ended.
      Finish(t);
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      Tick(now);
      next_tick = now + std::chrono::milliseconds(kPollMillis);
    }
    WakeCallers();
    // libcurl shortens the wait to its own next time-out; the callers and
    // draining transfers need a look at every tick.
    int wait_ms = 1000;
    if (!running_.empty()) {
      now = std::chrono::steady_clock::now();
      wait_ms = next_tick <= now
                    ? 0
                    : static_cast<int>(
                          std::chrono::ceil<std::chrono::milliseconds>(next_tick - now).count());
    }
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

void CurlMulti::StartDrain(const std::shared_ptr<Transfer>& t) {
  curl_off_t length = -1;
  curl_off_t received = 0;
  if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      curl_easy_getinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &received) != CURLE_OK) {
    length = -1;
  }
  if (!WorthDraining(t->ctx.Cancelled(), length, received)) {
    Finish(t);
    return;
  }
  bool paused = false;
  {
    std::lock_guard lock(t->mu);
    t->draining = true;
    t->drained = t->Pending();
    t->chunk.clear();
    t->held = false;
    paused = t->paused;
    t->paused = false;
  }
  t->drain_until = std::chrono::steady_clock::now() + kDrainTime;
  if (paused && curl_easy_pause(t->easy, CURLPAUSE_CONT) != CURLE_OK) Finish(t);
}

void CurlMulti::Finish(std::shared_ptr<Transfer> t) {
  if (t->easy == nullptr) return;
  CURL* easy = t->easy;
  if (running_.erase(easy) != 0) {
    // Taking out a transfer before its end closes its connection over
    // HTTP/1.1, and only resets its stream over HTTP/2.
    curl_multi_remove_handle(multi_, easy);
  }
  curl_easy_cleanup(easy);
  {
    std::lock_guard lock(t->mu);
    t->easy = nullptr;
    t->waiting = false;
    if (!t->done) {
      // Ended before libcurl saw its end: only a released transfer gets
      // here (or one whose resumption failed), and nobody reads it further.
      t->done = true;
      t->result = CURLE_ABORTED_BY_CALLBACK;
      t->error_text = "transfer ended";
    }
    t->finished = true;
  }
  t->wake_due = false;
  woken_.push_back(std::move(t));
}

}  // namespace kvt
