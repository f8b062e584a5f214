// NginxServer: nginx for end-to-end tests, on 127.0.0.1 and a free port,
// with its own configuration, pid file, logs and temporary folders inside a
// work folder of the test's. It serves a folder as its document root. The
// server is killed when the object is destroyed, and also dies with the
// test process if that ends first.
#pragma once

#include <cstddef>
#include <string>

namespace kvt::test {

class NginxServer {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  // root: the folder served at "/"; work: an existing, empty folder for
  // nginx's own files.
  NginxServer(std::string root, std::string work);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Slows every response to this many bytes a second (0, the default, for
  // no limit), so a test can catch a download in the middle. Set before
  // Start.
  void SetRateLimit(int bytes_per_second) { rate_limit_ = bytes_per_second; }

  // Serves HTTPS with the certificate and key in these PEM files instead of
  // HTTP, and nginx's connection counters at StatusURL(). Set before Start.
  void UseTLS(std::string cert_file, std::string key_file) {
    cert_file_ = std::move(cert_file);
    key_file_ = std::move(key_file);
  }

  // With UseTLS: offers HTTP/2 as well (through ALPN), as stores normally
  // are served. Set before Start.
  void UseHTTP2() { http2_ = true; }

  // Starts nginx and waits until it accepts connections. On failure returns
  // false and sets *error to what went wrong (with nginx's error log).
  bool Start(std::string* error);

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with UseTLS) followed by path.
  std::string URL(const std::string& path) const;
  // With UseTLS: a plain-HTTP URL of nginx's counters (stub_status), whose
  // "accepts" counts every connection made to the server, including those
  // whose TLS handshake failed and so never became a request.
  std::string StatusURL() const;
  // The access log so far, one line per request: the connection's serial
  // number, the status and the request line ("3 206 GET /a HTTP/1.1", or
  // "HTTP/2.0" at the end of a request that was a stream of an HTTP/2
  // connection).
  // nginx writes a request's line only after it has sent the response, so a
  // client can be done before its line is; waits up to 5 s for at least
  // `lines` lines.
  std::string AccessLog(size_t lines = 0) const;

 private:
  bool StartOnce(std::string* error);
  void Kill();

  std::string root_;
  std::string work_;
  int port_ = 0;
  int status_port_ = 0;
  int pid_ = -1;
  int rate_limit_ = 0;
  bool http2_ = false;
  std::string cert_file_;
  std::string key_file_;
};

}  // namespace kvt::test
