// LoopbackSocket: the few TCP calls of the test servers, on 127.0.0.1 only,
// over POSIX sockets or Winsock (loopback_socket_posix.cpp,
// loopback_socket_windows.cpp), so that the HTTP tests run against the
// Windows client under wine as well. A socket belongs to one thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvt::test {

class LoopbackSocket {
 public:
  // A socket that listens on 127.0.0.1 and a port the system picks; not
  // valid() when that failed.
  static LoopbackSocket Listen();

  LoopbackSocket() = default;
  ~LoopbackSocket();
  LoopbackSocket(LoopbackSocket&& other) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool valid() const { return handle_ != kNone; }
  // The local port; 0 when unknown.
  int Port() const;
  // The next connection of a listening socket; not valid() on failure.
  LoopbackSocket Accept() const;
  // Waits up to millis for data, a hang-up or a connection to accept:
  // 1 when there is one, 0 when the time ran out, -1 on failure.
  int WaitReadable(int millis) const;
  // Receives up to size bytes: their count, 0 when the peer closed its side,
  // -1 on failure.
  long Receive(char* buf, size_t size) const;
  // Sends every byte; false when the connection failed first.
  bool SendAll(std::string_view data) const;
  // Ends both directions in order and closes the socket.
  void ShutDownAndClose();
  // Closes the socket with a TCP reset instead of an orderly close. Where the
  // system can tell, first waits (a few seconds at most) until the peer has
  // taken every byte sent, so that it always receives the same amount.
  void ResetAndClose();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit LoopbackSocket(std::intptr_t handle) : handle_(handle) {}
  void Close();

  // A file descriptor, or a Winsock SOCKET; kNone when closed.
  std::intptr_t handle_ = kNone;
};

}  // namespace kvt::test
