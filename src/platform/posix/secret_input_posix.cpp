// POSIX: the terminal's line discipline with ECHO cleared, read from
// /dev/tty (the prompt goes there too, so it shows even when standard error
// is redirected). Echo comes back on every return and, through handlers
// installed only while reading, when a terminating signal arrives: the
// handler restores the terminal, puts back the previous disposition and
// raises the signal again, so the process ends (or the previous handler
// runs) as it would have.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/posix/sys_error.h"
#include "platform/secret_input.h"

namespace kvt::platform {
namespace {

constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kMaxSecret = 4096;

// The state the signal handler needs; set only while a read is under way.
int g_fd = -1;
termios g_saved{};
std::array<struct sigaction, kSignals.size()> g_previous{};
volatile sig_atomic_t g_caught = 0;

void RestoreAndRaise(int sig) {
  const int saved_errno = errno;
  ::tcsetattr(g_fd, TCSAFLUSH, &g_saved);
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  g_caught = 1;
  ::raise(sig);  // blocked until this handler returns
  errno = saved_errno;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Owns the descriptor, the echo setting and the handlers for one read.
class EchoOff {
 public:
  EchoOff(int in, int out) : in_(in), out_(out) {}
  ~EchoOff() {
    if (echo_off_) {
      ::tcsetattr(in_, TCSAFLUSH, &g_saved);
      // The line end the person typed was not echoed either.
      WriteAll(out_, "\n");
      for (size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
      g_fd = -1;
    }
    if (in_ > 2) ::close(in_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  Status Start() {
    if (::tcgetattr(in_, &g_saved) != 0) return Fail(SysError("tcgetattr", "", errno));
    g_fd = in_;
    g_caught = 0;
    struct sigaction sa {};
    sa.sa_handler = RestoreAndRaise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) {
      // A signal the process ignores stays ignored.
      ::sigaction(kSignals[i], nullptr, &g_previous[i]);
      if (g_previous[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &sa, nullptr);
    }
    termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    echo_off_ = true;
    if (::tcsetattr(in_, TCSAFLUSH, &quiet) != 0) return Fail(SysError("tcsetattr", "", errno));
    return {};
  }

 private:
  int in_;
  int out_;
  bool echo_off_ = false;
};

}  // namespace

bool CanReadSecret() { return ::isatty(STDIN_FILENO) == 1; }

Result<std::string> ReadSecretLine(std::string_view prompt) {
  if (!CanReadSecret()) return Fail("no terminal to read a secret from");
  int in = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  int out = in;
  if (in < 0) {
    in = STDIN_FILENO;
    out = STDERR_FILENO;
  }
  EchoOff guard(in, out);
  WriteAll(out, prompt);
  TRY(guard.Start());
  std::string line;
  // Reserved up front so that growing never leaves a copy of the secret in
  // freed memory.
  line.reserve(kMaxSecret);
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(in, &c, 1);
    if (n < 0 && errno == EINTR) {
      if (g_caught) return Fail("interrupted while reading a secret");
      continue;
    }
    if (n < 0) return Fail(SysError("read", "/dev/tty", errno));
    if (n == 0 || c == '\n') break;
    if (line.size() >= kMaxSecret) return Fail("secret longer than 4096 bytes");
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace kvt::platform
