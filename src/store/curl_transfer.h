// Transfer: one libcurl request between its caller and the transport thread
// (CurlMulti), with the callbacks through which libcurl hands over its
// status, headers and body. The body crosses under the transfer's own lock
// in batches (kHandOver), a bounded buffer at a time (kBodyBuffer), so that
// the caller pulls it piece by piece while it checks its Context.
//
// Every crossing costs the other thread a wake-up, and libcurl delivers a
// body in the pieces the socket gave it (a few packets each, 8 KiB frames
// over HTTP/2): woken for each, a caller would cost a request several
// wake-ups and task switches on either side, where a single-threaded client
// that writes each piece itself costs none. So a waiting caller is woken
// only when a batch has gathered, when the body is over, or when what
// arrived has waited a tick (kPollMillis) of the transport thread; and it
// takes the whole batch at once, copying it out of the lock.
//
// Nor is it woken from within libcurl's callbacks for a batch: the thread
// it wakes often takes the transport thread's core at once (the scheduler
// favours the thread just woken), and every other transfer would wait for
// it. The transport thread wakes those callers at the end of each pass,
// when it is about to wait itself; only a body's end wakes its caller at
// once, since the caller's next request, for the connection just freed,
// waits for that.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "store/counting_reader.h"

namespace kvt {

// The transport thread's tick: at each, a waiting caller whose Context is
// cancelled is woken, which bounds how late a cancellation is noticed on a
// silent socket, and so is one whose bytes have waited since the tick
// before (a slow body still reaches its caller, and its progress shows,
// within two ticks).
inline constexpr int kPollMillis = 50;
// How long a caller waits before it looks at its transfer by itself; the
// transport thread wakes it long before, when there is cause.
inline constexpr std::chrono::milliseconds kCallerWait{1000};
// Body bytes that wake a waiting caller: a few of its reads
// (kCopyBufferSize) per wake-up.
inline constexpr size_t kHandOver = 2 * kCopyBufferSize;
// The most libcurl hands over at once (CURLOPT_BUFFERSIZE).
inline constexpr size_t kReceiveBuffer = kHandOver;
// Body bytes a transfer holds for its caller before it pauses, the batch
// the caller has taken and not yet read included: room for batches to
// gather while the caller is busy with the last one, so that a caller as
// fast as the line seldom makes the transfer pause and resume, which costs
// both threads a round of locking and signalling.
inline constexpr size_t kBodyBuffer = 4 * kHandOver;
// The same for a caller that reads at a pace of its own
// (HTTPClientOptions::paced_reads): a batch to read and one gathering.
inline constexpr size_t kPacedBodyBuffer = 2 * kHandOver;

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
  // The caller is to be woken at the end of the thread's pass.
  bool wake_due = false;

  // Guarded.
  std::mutex mu;
  // Wakes the caller: while it waits (waiting), once, when it has cause
  // (HandOverLocked, TickLocked); and at the transfer's end.
  std::condition_variable cv;
  bool waiting = false;
  // Body bytes delivered by libcurl that the caller has not yet taken;
  // with the bytes it took and has not yet read (unread), hold at most,
  // unless one piece alone is more. The caller takes them all at once
  // (TakeLocked).
  std::string chunk;
  // Pending bytes were already there at the last tick.
  bool held = false;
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
  std::string proxy_refusal;  // of a 407 answer (TransportAnswer::proxy_refusal)
  bool finished = false;  // out of the multi handle, its easy handle gone

  // The bytes that wait for the caller.
  size_t Pending() const { return chunk.size(); }
  // Set by the caller as it reads, without the lock; read by the transport
  // thread to bound what it holds.
  std::atomic<size_t> unread{0};
  // kBodyBuffer or kPacedBodyBuffer; set before the transfer is handed over.
  size_t hold = kBodyBuffer;

  // Caller: waits, mu held through lock, until the transport thread wakes
  // it or kCallerWait has passed.
  void AwaitLocked(std::unique_lock<std::mutex>& lock) {
    waiting = true;
    cv.wait_for(lock, kCallerWait, [this] { return !waiting; });
    waiting = false;
  }
  // Caller: moves the pending bytes into out, whose old storage the
  // transfer keeps for the next batch.
  void TakeLocked(std::string& out) {
    out.clear();
    out.swap(chunk);
    held = false;
  }
  // Transport thread: whether the caller waits and now has a batch to
  // take or has its answer; if so, the caller is to be told (cv, once mu
  // is let go).
  [[nodiscard]] bool HandOverLocked() {
    if (!waiting || !(done || complete || paused || Pending() >= kHandOver)) return false;
    waiting = false;
    return true;
  }
  // Transport thread, at every tick: likewise for a caller whose bytes
  // have waited since the last tick or whose Context is cancelled.
  [[nodiscard]] bool TickLocked() {
    if (!waiting) return false;
    bool wake = held;
    held = Pending() > 0;
    if (!wake && !ctx.Cancelled()) return false;
    waiting = false;
    return true;
  }
};

// The CURLOPT_WRITEFUNCTION, CURLOPT_HEADERFUNCTION and
// CURLOPT_XFERINFOFUNCTION of every transfer, each given its Transfer.
size_t OnBody(char* ptr, size_t size, size_t nmemb, void* self);
size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* self);
int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// Sets t.code to the final answer's status once it is known, and for a 407
// t.proxy_refusal. A proxy that refuses to open a tunnel for HTTPS answers
// 407 to the CONNECT: libcurl fails the transfer then, which is turned into
// that answer, with no body, as WinHTTP gives it. On the transport thread,
// with t.mu held.
void TakeStatusLocked(Transfer& t);

// The failure that ended t, as its reason alone: a cancellation when t's
// Context was cancelled, else libcurl's text, marked retryable unless every
// new attempt meets it again. t.mu is held.
Error TransferFailureLocked(const Transfer& t);

}  // namespace kvt
