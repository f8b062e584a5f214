// WinHttpRequest: one hop over WinHTTP, from sending it to the end of its
// body. Requests are synchronous calls on the caller's thread. WinHTTP
// cannot be told about a Context, so every request has a small watcher
// thread that closes the request handle once the Context is cancelled, the
// client's overall time-out runs out or a drain takes too long; closing the
// handle is the documented way to end a synchronous request that is under
// way, and the blocked call then fails at once. The caller's thread notices
// that the watcher acted and reports the cancellation or the time-out
// instead of the bare handle failure.
//
// A connection returns to the session's pool only when its answer's body
// was read to its end before the request handle is closed; callers often
// stop at the last byte they want (Download at the signed size, a
// redirect's body unread), so a request destroyed early reads what little
// remains first (WorthDraining, http_transport.h).
//
// WinHTTP ends a body at a dropped connection as if it were complete, so
// Read counts the bytes against the answer's Content-Length itself.
//
// A proxy's 407 that asks for Negotiate or NTLM is answered once with the
// logged-on user's credentials (winhttp_proxy.h); a 407 that stands names
// the proxy.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "store/counting_reader.h"
#include "store/http_client.h"
#include "store/http_transport.h"

namespace kvt {

// Closes a WinHTTP handle on every way out.
struct InternetCloser {
  void operator()(void* h) const {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

// The text of a WinHTTP or Win32 error code.
std::string WinHttpErrorText(DWORD code);

class WinHttpRequest final : public Reader {
 public:
  // session outlives the request.
  WinHttpRequest(HINTERNET session, const HTTPClientOptions& options, const Context& ctx)
      : session_(session), options_(options), ctx_(ctx) {}
  ~WinHttpRequest() override;
  WinHttpRequest(const WinHttpRequest&) = delete;
  WinHttpRequest& operator=(const WinHttpRequest&) = delete;

  // Sends request and waits for the answer's status line and headers.
  Status Start(const TransportRequest& request);

  // The next bytes that have arrived, waiting for some when none have; 0
  // at the body's end.
  Result<size_t> Read(std::span<char> buf) override;

  int code() const { return code_; }
  const std::string& reason() const { return reason_; }
  const std::string& location() const { return location_; }
  bool multiplexed() const { return multiplexed_; }
  // TransportAnswer::proxy_refusal.
  const std::string& proxy_refusal() const { return proxy_refusal_; }

 private:
  void StartWatcher();
  void StopWatcher();
  // Reads the body to its end, within kDrainBytes and kDrainTime, so that
  // closing the request keeps its connection for the next one.
  void DrainToEnd();
  // The failure of a step: the cancellation or the time-out when the
  // watcher ended the request, else the system's reason; marked retryable
  // unless another attempt meets it again.
  Error Failure(DWORD code) const;
  // The value of one header of the answer (a WINHTTP_QUERY_ code), or none.
  std::optional<std::string> QueryHeader(DWORD info) const;

  HINTERNET session_;
  const HTTPClientOptions& options_;
  Context ctx_;
  InternetHandle connect_;
  InternetHandle request_;

  std::thread watcher_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool finished_ = false;  // under mu_
  // When the watcher ends a drain that takes too long; under mu_.
  std::optional<std::chrono::steady_clock::time_point> drain_until_;
  std::atomic<bool> aborted_ = false;
  std::atomic<bool> timed_out_ = false;

  int code_ = 0;
  std::string reason_;
  std::string location_;
  bool multiplexed_ = false;
  std::string proxy_refusal_;
  // The body's announced length, when the answer gave one, and the bytes
  // read of it so far.
  std::optional<uint64_t> content_length_;
  uint64_t received_ = 0;
};

}  // namespace kvt
