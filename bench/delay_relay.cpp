// delay_relay: a stand-in for a long network line between two network
// namespaces, for bench/latency.sh. The kernel here has no netem qdisc, so
// the delay is made in user space: one TUN device in each namespace, and
// every IP packet read from one is written to the other after the line's
// one-way delay, having first waited its turn on a line of the given rate.
//
//   delay_relay NS_A NS_B DEVICE [-delay-ms 25] [-rate BYTES_PER_S]
//               [-queue-bytes N] [-lifetime-s 3600]
//
// NS_A and NS_B are names under /var/run/netns (as made by `ip netns add`);
// DEVICE is the name the TUN device gets in both. The caller sets addresses
// and brings the devices up once they exist; they vanish when the relay
// exits. The relay ends on SIGINT/SIGTERM, when its parent dies, or after
// its lifetime, so a benchmark that is killed leaves no relay behind.
//
// The line is modelled as a sender's queue in front of a wire: a packet
// starts on the wire when the one before it has left (at the rate; at once
// without a rate) and arrives the delay later. A packet that finds more
// than queue-bytes waiting to go on the wire is dropped, as a router with a
// bounded buffer would, which is what lets TCP find the rate.
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxPacket = 65536;
constexpr int kReadBurst = 64;

volatile sig_atomic_t stop_requested = 0;

void OnSignal(int /*sig*/) { stop_requested = 1; }

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "delay_relay: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// The TUN device is made in the namespace of the thread that asks for it,
// so the relay steps into each namespace in turn and back.
int OpenTunIn(const std::string& netns, const std::string& device, int home_ns) {
  const std::string path = "/var/run/netns/" + netns;
  const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) Die("open " + path);
  if (setns(ns, CLONE_NEWNET) != 0) Die("setns " + path);
  close(ns);
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Die("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", device.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) Die("TUNSETIFF " + device + " in " + netns);
  if (setns(home_ns, CLONE_NEWNET) != 0) Die("setns back");
  return fd;
}

struct Packet {
  int64_t arrive_ns;
  std::vector<char> bytes;
};

// One direction of the line.
struct Direction {
  int from = -1;
  int to = -1;
  const char* name = "";
  std::deque<Packet> in_flight;  // in arrival order
  int64_t wire_free_ns = 0;      // when the last accepted packet has left the sender
  uint64_t forwarded = 0;
  uint64_t dropped = 0;
  uint64_t bytes = 0;
};

struct Line {
  int64_t delay_ns = 25'000'000;
  double rate = 0;  // bytes a second; 0: no limit
  int64_t queue_bytes = 4 << 20;
};

void Accept(Direction& d, const Line& line, char* buf, size_t n, int64_t now) {
  int64_t leave = now;
  if (line.rate > 0) {
    const int64_t start = d.wire_free_ns > now ? d.wire_free_ns : now;
    // What is still waiting for the wire, in bytes at the line's rate.
    const double waiting = static_cast<double>(start - now) * line.rate / 1e9;
    if (waiting > static_cast<double>(line.queue_bytes)) {
      ++d.dropped;
      return;
    }
    leave = start + static_cast<int64_t>(static_cast<double>(n) * 1e9 / line.rate);
    d.wire_free_ns = leave;
  } else if (d.in_flight.size() > 200'000) {
    ++d.dropped;  // bounds memory when the far side stops reading
    return;
  }
  d.in_flight.push_back(Packet{leave + line.delay_ns, std::vector<char>(buf, buf + n)});
}

void ReadAll(Direction& d, const Line& line, char* buf) {
  for (int i = 0; i < kReadBurst; ++i) {
    const ssize_t n = read(d.from, buf, kMaxPacket);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      Die(std::string("read ") + d.name);
    }
    if (n == 0) return;
    Accept(d, line, buf, static_cast<size_t>(n), NowNs());
  }
}

// Writes every packet whose time has come; returns when the next one is
// due (INT64_MAX when none waits).
int64_t Deliver(Direction& d) {
  const int64_t now = NowNs();
  while (!d.in_flight.empty() && d.in_flight.front().arrive_ns <= now) {
    const Packet& p = d.in_flight.front();
    if (write(d.to, p.bytes.data(), p.bytes.size()) < 0) {
      ++d.dropped;  // the far device is down or its queue is full
    } else {
      ++d.forwarded;
      d.bytes += p.bytes.size();
    }
    d.in_flight.pop_front();
  }
  return d.in_flight.empty() ? INT64_MAX : d.in_flight.front().arrive_ns;
}

int Usage() {
  std::fprintf(stderr,
               "usage: delay_relay NS_A NS_B DEVICE [-delay-ms 25] [-rate BYTES_PER_S] "
               "[-queue-bytes N] [-lifetime-s 3600]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string ns_a = argv[1];
  const std::string ns_b = argv[2];
  const std::string device = argv[3];
  Line line;
  int64_t lifetime_s = 3600;
  for (int i = 4; i < argc; i += 2) {
    if (i + 1 >= argc) return Usage();
    const std::string flag = argv[i];
    const double value = std::strtod(argv[i + 1], nullptr);
    if (flag == "-delay-ms") {
      line.delay_ns = static_cast<int64_t>(value * 1e6);
    } else if (flag == "-rate") {
      line.rate = value;
    } else if (flag == "-queue-bytes") {
      line.queue_bytes = static_cast<int64_t>(value);
    } else if (flag == "-lifetime-s") {
      lifetime_s = static_cast<int64_t>(value);
    } else {
      return Usage();
    }
  }

  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;  // the parent is already gone
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) Die("open /proc/self/ns/net");
  Direction ab;
  Direction ba;
  ab.from = ba.to = OpenTunIn(ns_a, device, home);
  ab.to = ba.from = OpenTunIn(ns_b, device, home);
  ab.name = "a->b";
  ba.name = "b->a";
  std::fprintf(stderr, "delay_relay: %s <-> %s over %s, %.1f ms each way, rate %s\n", ns_a.c_str(),
               ns_b.c_str(), device.c_str(), static_cast<double>(line.delay_ns) / 1e6,
               line.rate > 0 ? (std::to_string(static_cast<int64_t>(line.rate)) + " B/s").c_str()
                             : "unlimited");

  std::vector<char> buf(kMaxPacket);
  const int64_t end = NowNs() + lifetime_s * 1'000'000'000;
  while (stop_requested == 0) {
    const int64_t next = std::min(Deliver(ab), Deliver(ba));
    const int64_t now = NowNs();
    if (now >= end) break;
    int64_t wait = std::min(next, end) - now;
    if (wait < 0) wait = 0;
    if (wait > 200'000'000) wait = 200'000'000;  // notice signals and the lifetime
    pollfd fds[2] = {{ab.from, POLLIN, 0}, {ba.from, POLLIN, 0}};
    const timespec ts{static_cast<time_t>(wait / 1'000'000'000),
                      static_cast<long>(wait % 1'000'000'000)};
    const int ready = ppoll(fds, 2, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Die("ppoll");
    }
    if ((fds[0].revents & POLLIN) != 0) ReadAll(ab, line, buf.data());
    if ((fds[1].revents & POLLIN) != 0) ReadAll(ba, line, buf.data());
  }
  for (const Direction* d : {&ab, &ba}) {
    std::fprintf(stderr, "delay_relay: %s %llu packets (%llu bytes) forwarded, %llu dropped\n",
                 d->name, static_cast<unsigned long long>(d->forwarded),
                 static_cast<unsigned long long>(d->bytes),
                 static_cast<unsigned long long>(d->dropped));
  }
  return 0;
}
