#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <iterator>
#include <thread>

#include "platform/interrupt.h"

namespace kvt::platform {
namespace {

// Signal handlers may only do async-signal-safe work, so the handler writes a
// byte to a pipe and a watcher thread does the cancelling. The write end is
// the one piece of state the handler needs; it is set while a scope lives.
volatile sig_atomic_t g_wake_fd = -1;

void OnInterrupt(int) {
  const int saved = errno;
  const int fd = g_wake_fd;
  if (fd >= 0) {
    const char b = 'i';
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

// Ctrl+C, and the requests to stop that a service manager (SIGTERM) or a
// closed terminal (SIGHUP) send: each ends the run the same orderly way,
// with its status written and its partial downloads kept.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

struct InterruptScope::Impl {
  int pipe_fds[2] = {-1, -1};
  struct sigaction previous[std::size(kStopSignals)] {};
  std::thread watcher;
};

InterruptScope::InterruptScope(Context ctx) : impl_(std::make_unique<Impl>()) {
  if (::pipe2(impl_->pipe_fds, O_CLOEXEC) != 0) return;
  g_wake_fd = impl_->pipe_fds[1];
  impl_->watcher = std::thread([ctx, rd = impl_->pipe_fds[0]] {
    char b;
    // 'i' is an interrupt, 'q' the scope ending.
    while (::read(rd, &b, 1) == 1 || errno == EINTR) {
      if (b == 'q') return;
      if (b == 'i') ctx.Cancel();
      b = 0;
    }
  });
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &sa, &impl_->previous[i]);
}

InterruptScope::~InterruptScope() {
  if (impl_->pipe_fds[0] < 0) return;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &impl_->previous[i], nullptr);
  const char q = 'q';
  (void)!::write(impl_->pipe_fds[1], &q, 1);
  impl_->watcher.join();
  g_wake_fd = -1;
  ::close(impl_->pipe_fds[0]);
  ::close(impl_->pipe_fds[1]);
}

}  // namespace kvt::platform
