// Plain POSIX sockets, kept out of the product libraries.
#include "testing/http_test_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kvt::test {
namespace {

constexpr int kPollMillis = 20;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Waits until fd is readable or the server stops; false when stopping.
bool WaitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, kPollMillis);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

// Reads and drops whatever arrives until the client hangs up or the server
// stops.
void WaitForHangUp(int fd, const std::atomic<bool>& stop) {
  char buf[512];
  while (WaitReadable(fd, stop)) {
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string Request::Header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HTTPTestServer::HTTPTestServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HTTPTestServer::~HTTPTestServer() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(connections_);
  }
  for (auto& t : conns) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string HTTPTestServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<Request> HTTPTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HTTPTestServer::AcceptLoop() {
  while (WaitReadable(listen_fd_, stop_)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HTTPTestServer::Serve(int fd) {
  std::string head;
  size_t end = std::string::npos;
  char buf[4096];
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (!WaitReadable(fd, stop_)) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  if (end == std::string::npos) {
    ::close(fd);
    return;
  }

  Request req;
  req.received = std::chrono::steady_clock::now();
  std::string_view rest(head.data(), end + 2);
  const size_t line_end = rest.find("\r\n");
  const std::string_view line = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 2);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (!rest.empty()) {
    const size_t eol = rest.find("\r\n");
    const std::string_view h = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers[Lower(std::string(h.substr(0, colon)))] = Trim(h.substr(colon + 1));
  }
  // The body follows the head; part of it may have come with the head.
  // Chunked bodies are not supported: the clients under test send a length.
  if (const std::string length = req.Header("content-length"); !length.empty()) {
    const size_t want = std::strtoull(length.c_str(), nullptr, 10);
    req.body = head.substr(end + 4);
    while (req.body.size() < want) {
      if (!WaitReadable(fd, stop_)) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    if (req.body.size() > want) req.body.resize(want);
  }

  Reply reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    reply = handler_(req);
  }
  if (reply.before_send) reply.before_send();
  if (reply.silent) {
    WaitForHangUp(fd, stop_);
    ::close(fd);
    return;
  }

  const long long length =
      reply.content_length < 0 ? static_cast<long long>(reply.body.size()) : reply.content_length;
  std::string out = "HTTP/1.1 " + reply.status + "\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  for (const std::string& h : reply.headers) out += h + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  const bool sent = SendAll(fd, out);
  if (sent && reply.reset) {
    // A zero linger time makes close send RST and discard what is unsent;
    // waiting until the client's side has taken every byte first keeps the
    // amount it receives the same from run to run.
    int unsent = 0;
    for (int i = 0; i < 5000 / kPollMillis && !stop_; ++i) {
      if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
    }
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else {
    if (sent && reply.stall) WaitForHangUp(fd, stop_);
    ::shutdown(fd, SHUT_RDWR);
  }
  ::close(fd);
  if (reply.after_close) reply.after_close();
}

}  // namespace kvt::test
