// LoopbackSocket on Winsock. Winsock cannot tell how many sent bytes the
// peer has yet to take, so ResetAndClose resets at once; the tests that
// need a reset after a known amount run on POSIX only.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "testing/loopback_socket.h"

namespace kvt::test {
namespace {

SOCKET Sock(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// Winsock needs one WSAStartup per process before its first call; the
// servers live until the test process ends, so it is never undone.
bool StartWinsock() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

}  // namespace

LoopbackSocket LoopbackSocket::Listen() {
  if (!StartWinsock()) return {};
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) return {};
  LoopbackSocket s(static_cast<std::intptr_t>(fd));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0) {
    return {};
  }
  return s;
}

void LoopbackSocket::Close() {
  if (valid()) ::closesocket(Sock(std::exchange(handle_, kNone)));
}

int LoopbackSocket::Port() const {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(Sock(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

LoopbackSocket LoopbackSocket::Accept() const {
  const SOCKET fd = ::accept(Sock(handle_), nullptr, nullptr);
  return fd == INVALID_SOCKET ? LoopbackSocket()
                              : LoopbackSocket(static_cast<std::intptr_t>(fd));
}

int LoopbackSocket::WaitReadable(int millis) const {
  WSAPOLLFD p{Sock(handle_), POLLRDNORM, 0};
  const int rc = ::WSAPoll(&p, 1, millis);
  if (rc == SOCKET_ERROR) return -1;
  return rc > 0 ? 1 : 0;
}

long LoopbackSocket::Receive(char* buf, size_t size) const {
  const int n = ::recv(Sock(handle_), buf, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

bool LoopbackSocket::SendAll(std::string_view data) const {
  while (!data.empty()) {
    const int n = ::send(Sock(handle_), data.data(),
                         static_cast<int>(std::min<size_t>(data.size(), 1 << 30)), 0);
    if (n == SOCKET_ERROR) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void LoopbackSocket::ShutDownAndClose() {
  if (!valid()) return;
  ::shutdown(Sock(handle_), SD_BOTH);
  Close();
}

void LoopbackSocket::ResetAndClose() {
  if (!valid()) return;
  const linger abort{1, 0};
  ::setsockopt(Sock(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof abort);
  Close();
}

}  // namespace kvt::test
