/*
 * Accepts connections on one thread and serves each on a thread of its own. Serve reads the head
 * and body, records the request, asks the handler for a Reply and plays it out, with whatever
 * delay, cut or reset it scripts. The waits for a client go through WaitReadable, which polls in
 * short steps and watches stop_, so the destructor can end them without closing sockets under
 * another thread.
 */
#include "testing/http_test_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "testing/files.h"

namespace kvt::test {
namespace {

// The longest one poll lasts before stop_ is looked at again.
constexpr int kPollMillis = 20;

std::string Lower(std::string s) {
  // The cast keeps a negative char out of tolower, where it would be undefined behaviour.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Waits until s is readable or the server stops; false when stopping.
bool WaitReadable(const LoopbackSocket& s, const std::atomic<bool>& stop) {
  while (!stop) {
    const int rc = s.WaitReadable(kPollMillis);
    if (rc > 0) return true;
    if (rc < 0) return false;
  }
  return false;
}

// Reads and drops whatever arrives until the client hangs up or the server
// stops.
void WaitForHangUp(const LoopbackSocket& s, const std::atomic<bool>& stop) {
  char buf[512];
  while (WaitReadable(s, stop)) {
    if (s.Receive(buf, sizeof buf) <= 0) return;
  }
}

std::string Hex(size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The digits come out lowest first, so each goes in front: 26 gives "a", then "1a". The loop
  // runs at least once, so 0 gives "0".
  do {
    out.insert(out.begin(), kDigits[n % 16]);
    n /= 16;
  } while (n != 0);
  return out;
}

}  // namespace

std::string Request::Header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

HTTPTestServer::HTTPTestServer(Handler handler)
    : handler_(std::move(handler)), listen_(LoopbackSocket::Listen()) {
  if (!listen_.valid()) return;
  port_ = listen_.Port();
  if (port_ == 0) return;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HTTPTestServer::~HTTPTestServer() {
  // The order matters: once stop_ is set and the acceptor joined, no new connection thread can be
  // added, and the list taken below is complete.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    // The threads are joined outside the lock, since Serve needs mu_ to record its request and
    // joining under it could deadlock.
    conns.swap(connections_);
  }
  for (auto& t : conns) t.join();
}

std::string HTTPTestServer::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<Request> HTTPTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HTTPTestServer::AcceptLoop() {
  while (WaitReadable(listen_, stop_)) {
    LoopbackSocket conn = listen_.Accept();
    if (!conn.valid()) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, c = std::move(conn)]() mutable { Serve(std::move(c)); });
  }
}

void HTTPTestServer::Serve(LoopbackSocket conn) {
  std::string head;
  size_t end = std::string::npos;
  char buf[4096];
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (!WaitReadable(conn, stop_)) break;
    const long n = conn.Receive(buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  // A client that leaves before the blank line, or a stop, ends here with no request recorded.
  if (end == std::string::npos) return;

  Request req;
  req.received = std::chrono::steady_clock::now();
  // Keeps the CRLF of the last header line but not the blank line, so every line taken below ends
  // in one.
  std::string_view rest(head.data(), end + 2);
  const size_t line_end = rest.find("\r\n");
  const std::string_view line = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 2);
  const size_t sp1 = line.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4:
  // "/a".
  const size_t sp2 = line.find(' ', sp1 + 1);
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (!rest.empty()) {
    const size_t eol = rest.find("\r\n");
    const std::string_view h = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    // A header sent twice keeps its last value.
    req.headers[Lower(std::string(h.substr(0, colon)))] = Trim(h.substr(colon + 1));
  }
  // The body follows the head; part of it may have come with the head.
  // Chunked bodies are not supported: the clients under test send a length.
  if (const std::string length = req.Header("content-length"); !length.empty()) {
    const size_t want = std::strtoull(length.c_str(), nullptr, 10);
    req.body = head.substr(end + 4);
    while (req.body.size() < want) {
      if (!WaitReadable(conn, stop_)) break;
      const long n = conn.Receive(buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    if (req.body.size() > want) req.body.resize(want);
  }

  Reply reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // The handler runs under mu_, one request at a time, so it must not call Requests(), which
    // takes the same lock. before_send runs after the lock is released and may block without
    // holding up other connections.
    reply = handler_(req);
  }
  if (reply.before_send) reply.before_send();
  if (reply.silent) {
    WaitForHangUp(conn, stop_);
    return;
  }

  // The blank after the code belongs to the status line even when no reason
  // follows (RFC 9112); WinHTTP under wine refuses a line without it.
  std::string out = "HTTP/1.1 " + reply.status +
                    (reply.status.find(' ') == std::string::npos ? " " : "") + "\r\n";
  std::string body = reply.body;
  if (reply.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
    // For the body "hello", a content_length of 10 sends "a", CRLF and the five bytes, then
    // nothing more; -1 sends chunk size 5, the bytes, and the closing chunk "0". An empty uncut
    // body is just that closing chunk, since a chunk of size 0 already means the end.
    const bool cut = reply.content_length > static_cast<long long>(body.size());
    const size_t announced = cut ? static_cast<size_t>(reply.content_length) : body.size();
    std::string chunks;
    if (announced > 0) chunks = Hex(announced) + "\r\n" + body;
    if (!cut) chunks += std::string(announced > 0 ? "\r\n" : "") + "0\r\n\r\n";
    body = std::move(chunks);
  } else {
    const long long length = reply.content_length < 0
                                 ? static_cast<long long>(reply.body.size())
                                 : reply.content_length;
    out += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  for (const std::string& h : reply.headers) out += h + "\r\n";
  out += "Connection: close\r\n\r\n";
  bool sent = false;
  if (reply.trickle.count() > 0) {
    sent = conn.SendAll(out);
    // The head goes out at once and only the body trickles, chunk framing included; stop_ is
    // checked before each byte so that a long body does not hold up the destructor.
    for (size_t i = 0; sent && i < body.size() && !stop_; ++i) {
      std::this_thread::sleep_for(reply.trickle);
      sent = conn.SendAll(std::string_view(body).substr(i, 1));
    }
  } else {
    out += body;
    sent = conn.SendAll(out);
  }
  if (sent && reply.reset) {
    conn.ResetAndClose();
  } else {
    if (sent && reply.stall) WaitForHangUp(conn, stop_);
    conn.ShutDownAndClose();
  }
  // Runs even when sending failed, but not for a silent reply, which has returned above.
  if (reply.after_close) reply.after_close();
}

HTTPTestServer::Handler ServeFolder(std::filesystem::path root) {
  return [root = std::move(root)](const Request& req) {
    Reply reply;
    // The leading '/' is dropped because joining an absolute path would replace root instead of
    // extending it.
    const std::filesystem::path p = root / req.target.substr(1);
    if (req.target.find("..") != std::string::npos || !std::filesystem::is_regular_file(p)) {
      reply.status = "404 Not Found";
    } else {
      reply.body = ReadAll(p);
    }
    return reply;
  };
}

}  // namespace kvt::test
