// CurlMulti: the one multi handle of an HTTP client and the transport thread
// that drives it. Callers never touch libcurl after a transfer is handed
// over: it crosses to the thread through a queue and curl_multi_wakeup, and
// its answer comes back through the Transfer under the transfer's own lock.
// Each crossing costs a wake-up of the other thread, so there are as few as
// the work allows: a wake-up of the transport thread that is still on its
// way covers what callers queue after it, and a body taken whole is let go
// without one.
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
// a share handle), hence the one thread.
//
// Memory per transfer stays at about kBodyBuffer (the batch its caller took
// and what gathers meanwhile; kPacedBodyBuffer under a cap): when the caller has not taken what arrived,
// the write callback pauses the transfer, and the transport thread resumes
// it (curl_easy_pause belongs to the thread that drives the multi handle)
// once the caller has.
//
// A connection goes back to the cache only when libcurl has seen its
// transfer end; over HTTP/1.1 a transfer removed before that takes its
// connection with it. Callers often stop reading once they have what they
// asked for (Download stops at the signed size, a redirect's body is never
// read), one chunk before libcurl gets to the end of the body, so a
// transfer released early first runs to its end, briefly and dropping what
// still comes (WorthDraining, http_transport.h).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "store/curl_transfer.h"

namespace kvt {

class CurlMulti {
 public:
  explicit CurlMulti(CURLM* multi) : multi_(multi) {}
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // A multi handle and its running thread.
  static Result<std::unique_ptr<CurlMulti>> Start();

  // Hands t, its easy handle made, over to the transport thread.
  void Add(std::shared_ptr<Transfer> t);

  // Asks for a paused t to be resumed; t->mu is held. When it answers
  // true, the caller calls Wake once it has let go of t->mu.
  [[nodiscard]] bool AskResumeLocked(const std::shared_ptr<Transfer>& t);
  void Wake() { curl_multi_wakeup(multi_); }

  // Ends t for its caller. A transfer whose body has been taken whole ends
  // on its own within the thread's current pass, its connection back in
  // the cache before the thread takes the caller's next request, so
  // nothing waits for it and the thread is not woken for it. Any other is
  // let run to its end first when that is near (see WorthDraining), and
  // waited for, so that its caller's next request cannot find its
  // connection still busy and open another.
  void Release(const std::shared_ptr<Transfer>& t);

 private:
  // Notes that a caller queued work, and answers whether the thread must be
  // woken for it: only when it waits in (or is about to enter) its poll and
  // no wake-up is on its way yet. A thread at work looks at the queues
  // before it waits again; each wake-up saved is a system call on either
  // side and a pass of the thread.
  bool WakeLocked();

  void Run();
  // At every kPollMillis: ends drains past their time, and wakes the
  // callers that have waited long enough (Transfer::TickLocked).
  void Tick(std::chrono::steady_clock::time_point now);
  // Wakes the callers that the pass gave cause to (Transfer::wake_due).
  void WakeCallers();
  void StartDrain(const std::shared_ptr<Transfer>& t);
  // Takes t out of the multi handle and frees its easy handle; its caller
  // is told at the end of the pass.
  void Finish(std::shared_ptr<Transfer> t);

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
  // Transport thread: the transfers in the multi handle, and those ended
  // in this pass whose callers are yet to be told.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  std::vector<std::shared_ptr<Transfer>> woken_;
};

}  // namespace kvt
