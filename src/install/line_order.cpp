#include "install/line_order.h"

#include <algorithm>
#include <numeric>

namespace kvt {

std::vector<size_t> LineOrder(std::span<const uint64_t> sizes) {
  const size_t n = sizes.size();
  // Both ways round, jobs of equal size stay in their order.
  std::vector<size_t> largest(n);
  std::iota(largest.begin(), largest.end(), size_t{0});
  std::sort(largest.begin(), largest.end(),
            [&](size_t a, size_t b) { return sizes[a] != sizes[b] ? sizes[a] > sizes[b] : a < b; });
  std::vector<size_t> smallest(n);
  std::iota(smallest.begin(), smallest.end(), size_t{0});
  std::sort(smallest.begin(), smallest.end(),
            [&](size_t a, size_t b) { return sizes[a] != sizes[b] ? sizes[a] < sizes[b] : a < b; });

  // Compared as bytes_out / total against taken / n, cross-multiplied; 128
  // bits hold any product of a byte count and a job count.
  unsigned __int128 total = 0;
  for (const uint64_t s : sizes) total += s;
  unsigned __int128 bytes_out = 0;

  std::vector<bool> taken(n, false);
  std::vector<size_t> order;
  order.reserve(n);
  size_t front = 0;
  size_t back = 0;
  while (order.size() < n) {
    const bool behind = bytes_out * n <= total * order.size();
    std::vector<size_t>& from = behind ? largest : smallest;
    size_t& at = behind ? front : back;
    while (taken[from[at]]) ++at;
    const size_t job = from[at++];
    taken[job] = true;
    bytes_out += sizes[job];
    order.push_back(job);
  }
  return order;
}

}  // namespace kvt
