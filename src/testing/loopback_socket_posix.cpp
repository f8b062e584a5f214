// LoopbackSocket on POSIX sockets.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "testing/loopback_socket.h"

namespace kvt::test {
namespace {

// The handle is stored wide enough for a Winsock SOCKET; here it holds an int descriptor.
int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

LoopbackSocket LoopbackSocket::Listen() {
  // A failed socket call returns -1, which is kNone, so valid() covers it. SOCK_CLOEXEC keeps
  // programs that the tests start from inheriting the socket and holding it open.
  LoopbackSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(Fd(s.handle_), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(Fd(s.handle_), 64) != 0) {
    return {};
  }
  return s;
}

void LoopbackSocket::Close() {
  // The handle is cleared as it is taken, so a later Close, such as the destructor's, does
  // nothing.
  if (valid()) ::close(Fd(std::exchange(handle_, kNone)));
}

int LoopbackSocket::Port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(Fd(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

LoopbackSocket LoopbackSocket::Accept() const {
  // Accepted sockets do not inherit close-on-exec from the listener, so it is asked for again.
  const int fd = ::accept4(Fd(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? LoopbackSocket() : LoopbackSocket(fd);
}

int LoopbackSocket::WaitReadable(int millis) const {
  pollfd p{Fd(handle_), POLLIN, 0};
  const int rc = ::poll(&p, 1, millis);
  // A signal counts as time run out; a caller that polls in a loop simply tries again.
  if (rc < 0) return errno == EINTR ? 0 : -1;
  // poll also reports a hang-up or a socket error here; the Receive that follows tells which.
  return rc > 0 ? 1 : 0;
}

long LoopbackSocket::Receive(char* buf, size_t size) const {
  for (;;) {
    const ssize_t n = ::recv(Fd(handle_), buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool LoopbackSocket::SendAll(std::string_view data) const {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE and by default
    // end the test process.
    const ssize_t n = ::send(Fd(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LoopbackSocket::ShutDownAndClose() {
  if (!valid()) return;
  ::shutdown(Fd(handle_), SHUT_RDWR);
  Close();
}

void LoopbackSocket::ResetAndClose() {
  if (!valid()) return;
  // A zero linger time makes close send RST and discard what is unsent, so
  // the bytes still queued are waited for first.
  constexpr auto kStep = std::chrono::milliseconds(20);
  int unsent = 0;
  // 5000 / 20 gives 250 rounds, about five seconds; a peer that stops reading cannot hold the
  // caller longer.
  for (int i = 0; i < 5000 / kStep.count(); ++i) {
    if (::ioctl(Fd(handle_), SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
    std::this_thread::sleep_for(kStep);
  }
  const linger abort{1, 0};
  ::setsockopt(Fd(handle_), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

}  // namespace kvt::test
