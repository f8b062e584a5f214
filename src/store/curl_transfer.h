// Transfer: one libcurl request between its caller and the transport thread
// (CurlMulti), with the callbacks through which libcurl hands over its
// status, headers and body. The body crosses under the transfer's own lock,
// a bounded buffer at a time (kBodyBuffer), so that the caller pulls it
// piece by piece while it checks its Context.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "store/counting_reader.h"

namespace kvt {

// How long a caller waits for its transfer before checking its Context
// again; bounds how late a cancellation is noticed on a silent socket.
inline constexpr int kPollMillis = 50;
// Body bytes a transfer holds for its caller before it pauses: a few of the
// caller's reads (kCopyBufferSize), so that the caller takes several pieces
// per wake-up and the transfer is seldom paused and resumed, each of which
// costs both threads a round of locking and signalling. The transfer is
// resumed once the caller has taken half.
inline constexpr size_t kBodyBuffer = 4 * kCopyBufferSize;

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
  std::string proxy_refusal;  // of a 407 answer (TransportAnswer::proxy_refusal)
  bool finished = false;  // out of the multi handle, its easy handle gone

  // The bytes that wait for the caller.
  size_t Pending() const { return chunk.size() - chunk_off; }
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
