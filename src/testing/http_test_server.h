// HTTPTestServer: a small HTTP/1.1 server for tests, in the test process, on
// 127.0.0.1 and an ephemeral port. A handler scripts each answer; every
// request is recorded. Each connection carries one request and is closed
// after the answer. The server stops and joins its threads when destroyed.
// It runs on POSIX and on Windows (under wine too), so the HTTP tests cover
// both clients.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/loopback_socket.h"

namespace kvt::test {

struct Request {
  std::string method;
  std::string target;                          // as sent: "/stable/engine/a"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // Content-Length bytes, when given
  std::chrono::steady_clock::time_point received;

  // The value of a header, or "" when it was not sent.
  std::string Header(const std::string& lower_name) const;
  bool Has(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

struct Reply {
  // What follows "HTTP/1.1 " on the status line, such as "503 Service
  // Unavailable" or just "503".
  std::string status = "200 OK";
  // Extra header lines, such as "Location: /x".
  std::vector<std::string> headers;
  std::string body;
  // The Content-Length sent; -1 sends body.size(). A larger value makes the
  // body end early: the connection closes after body.
  long long content_length = -1;
  // Sends the body with "Transfer-Encoding: chunked" and no Content-Length:
  // body as one chunk, then the last chunk. With a content_length larger
  // than body, the chunk announces that many bytes and the connection closes
  // after body: a chunked body cut short.
  bool chunked = false;
  // After body, keep the connection open and silent until the client goes
  // away or the server stops: a stalled transfer.
  bool stall = false;
  // Sends the body one byte at a time, this long apart (zero: all at
  // once): a transfer that never stalls yet hardly moves.
  std::chrono::milliseconds trickle{0};
  // Send nothing at all and wait until the client goes away or the server
  // stops: a server that never answers.
  bool silent = false;
  // After body, drop the connection with a TCP reset rather than an orderly
  // close: a connection torn down in the middle of a transfer. (Windows
  // cannot wait for the client to take the body first, so the amount it gets
  // may vary there.)
  bool reset = false;
  // Called just before the answer is sent, on the server's thread.
  std::function<void()> before_send;
  // Called once the answer is sent and the connection closed.
  std::function<void()> after_close;
};

class HTTPTestServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // Starts listening; Port() is 0 when that failed.
  explicit HTTPTestServer(Handler handler);
  ~HTTPTestServer();
  HTTPTestServer(const HTTPTestServer&) = delete;
  HTTPTestServer& operator=(const HTTPTestServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path) const;
  // Every request so far, in the order received.
  std::vector<Request> Requests() const;

 private:
  void AcceptLoop();
  void Serve(LoopbackSocket conn);

  Handler handler_;
  LoopbackSocket listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards the fields below and serialises the handler
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
};

// A handler that serves the files below root as a plain static file server
// would: 200 with the whole file, 404 for a path root lacks or one with "..".
HTTPTestServer::Handler ServeFolder(std::filesystem::path root);

}  // namespace kvt::test
