#include "install/line_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace kvt {
namespace {

TEST(LineOrderTest, SmallListsAndEqualSizes) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"one", {7}, {0}},
      {"equal sizes keep their order", {5, 5, 5, 5}, {0, 1, 2, 3}},
      {"empty files keep their order", {0, 0, 0}, {0, 1, 2}},
      // The largest leads; the bytes are then ahead, so the smallest
      // follow until the share of jobs catches up.
      {"largest first, then the smallest", {1, 1, 100, 1, 1}, {2, 0, 1, 3, 4}},
      {"largest and smallest in turn", {10, 20, 30, 40}, {3, 0, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LineOrder(c.sizes), c.want);
  }
}

// A release grouped the way real ones are: a few large archives first, then
// files of falling sizes, the many small ones last.
std::vector<uint64_t> GroupedRelease() {
  std::vector<uint64_t> sizes = {64 << 20, 64 << 20, 21 << 20, 19 << 20};
  sizes.insert(sizes.end(), 240, 738197);
  sizes.insert(sizes.end(), 100, 253000);
  sizes.insert(sizes.end(), 520, 134666);
  sizes.insert(sizes.end(), 1136, 11550);
  return sizes;
}

TEST(LineOrderTest, BytesKeepPaceWithJobsThroughTheWholeRun) {
  const std::vector<uint64_t> sizes = GroupedRelease();
  const std::vector<size_t> order = LineOrder(sizes);

  std::vector<size_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  std::vector<size_t> every(sizes.size());
  std::iota(every.begin(), every.end(), size_t{0});
  ASSERT_EQ(sorted, every) << "not a permutation";
  EXPECT_EQ(order.front(), 0u);

  // After any number of jobs, the bytes handed out are their share of the
  // whole to within one job's size: the line never runs out of large files
  // while small ones are left, nor the other way round.
  const double total = std::accumulate(sizes.begin(), sizes.end(), 0.0);
  const double largest = static_cast<double>(*std::max_element(sizes.begin(), sizes.end()));
  double out = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    out += static_cast<double>(sizes[order[k]]);
    const double pace = total * static_cast<double>(k + 1) / static_cast<double>(sizes.size());
    ASSERT_LE(std::abs(out - pace), largest) << "after " << k + 1 << " jobs";
  }

  // The large archives all start in the first half of the run, not at its
  // end, and most small files come early too, between them.
  const auto at = [&](size_t job) { return std::find(order.begin(), order.end(), job) - order.begin(); };
  for (size_t archive = 0; archive < 4; ++archive) EXPECT_LT(at(archive), 1000) << archive;
  const auto small_in_first_half =
      std::count_if(order.begin(), order.begin() + static_cast<long>(order.size() / 2),
                    [&](size_t j) { return sizes[j] == 11550; });
  EXPECT_GT(small_in_first_half, 568);  // more than half of them

  // No stretch is all small files: a connection that carries nothing but
  // tiny answers for many round trips gets paced down by a server that
  // measures each connection's rate. The release is one job in five at
  // 134 KB or more; every 32 jobs in a row hold a fair share of those.
  for (size_t k = 32; k <= order.size(); ++k) {
    const auto larger = std::count_if(order.begin() + static_cast<long>(k - 32), order.begin() + static_cast<long>(k),
                                      [&](size_t j) { return sizes[j] > 11550; });
    ASSERT_GE(larger, 4) << "jobs " << k - 32 << " to " << k;
  }
}

}  // namespace
}  // namespace kvt
