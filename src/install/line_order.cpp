#include "install/line_order.h"

#include <algorithm>
#include <bit>
#include <numeric>

namespace kvt {
namespace {

// The positions 0..count-1 in an order that spreads every stretch of
// consecutive ones evenly over the whole range: the bits of a counter read
// backwards, skipping what lies past the end (van der Corput's sequence).
class SpreadWalk {
 public:
  explicit SpreadWalk(size_t count)
      : count_(count), bits_(std::bit_width(count > 1 ? count - 1 : 0)) {}

  // The next position, or count when every one has been given.
  size_t Next() {
    while (step_ < (size_t{1} << bits_)) {
      const size_t at = Reversed(step_++);
      if (at < count_) return at;
    }
    return count_;
  }

 private:
  size_t Reversed(size_t v) const {
    size_t r = 0;
    for (int b = 0; b < bits_; ++b) r = (r << 1) | ((v >> b) & 1);
    return r;
  }

  size_t count_;
  int bits_;
  size_t step_ = 0;
};

}  // namespace

std::vector<size_t> LineOrder(std::span<const uint64_t> sizes) {
  const size_t n = sizes.size();
  // Jobs of equal size stay in their order, both ways round.
  std::vector<size_t> largest(n);
  std::iota(largest.begin(), largest.end(), size_t{0});
  std::sort(largest.begin(), largest.end(),
            [&](size_t a, size_t b) { return sizes[a] != sizes[b] ? sizes[a] > sizes[b] : a < b; });

  // Compared as bytes / jobs against total / n, cross-multiplied; 128 bits
  // hold any product of a byte count and a job count.
  unsigned __int128 total = 0;
  for (const uint64_t s : sizes) total += s;
  const auto below_mean = [&](size_t job) {
    return sizes[job] * static_cast<unsigned __int128>(n) < total;
  };

  // The jobs smaller than the mean, smallest first, as runs of equal size:
  // run_of[p] is where the run holding position p starts.
  std::vector<size_t> small;
  for (size_t job = 0; job < n; ++job) {
    if (below_mean(job)) small.push_back(job);
  }
  std::stable_sort(small.begin(), small.end(),
                   [&](size_t a, size_t b) { return sizes[a] < sizes[b]; });
  std::vector<size_t> run_of(small.size());
  std::vector<size_t> run_next(small.size());  // per run's start: the next position to look at
  std::vector<size_t> run_end(small.size());   // per run's start: one past its last position
  for (size_t p = 0; p < small.size(); ++p) {
    run_of[p] = p > 0 && sizes[small[p]] == sizes[small[p - 1]] ? run_of[p - 1] : p;
    run_next[run_of[p]] = run_of[p];
    run_end[run_of[p]] = p + 1;
  }
  SpreadWalk walk(small.size());

  std::vector<bool> taken(n, false);
  std::vector<size_t> order;
  order.reserve(n);
  unsigned __int128 bytes_out = 0;
  size_t front = 0;
  const auto largest_left = [&] {
    while (taken[largest[front]]) ++front;
    return largest[front];
  };
  while (order.size() < n) {
    size_t job;
    if (bytes_out * n <= total * order.size()) {
      job = largest_left();
    } else {
      // Ahead: any job under the mean brings the bytes back towards their
      // share. Taking them spread over their sizes, rather than smallest
      // first, keeps some larger answers on every connection all along,
      // so that no connection carries only tiny ones for a long stretch
      // (a server that paces each connection at the rate it has measured
      // on it would slow such a connection down). Being ahead means what
      // is left averages under the mean, so one of them is left, and the
      // walk reaches it: a run is used up by the time its last position
      // comes round.
      job = n;
      while (job == n) {
        const size_t p = walk.Next();
        if (p == small.size()) {
          job = largest_left();
          break;
        }
        const size_t run = run_of[p];
        size_t& next = run_next[run];
        while (next < run_end[run] && taken[small[next]]) ++next;
        if (next < run_end[run]) job = small[next++];
      }
    }
    taken[job] = true;
    bytes_out += sizes[job];
    order.push_back(job);
  }
  return order;
}

}  // namespace kvt
