#include "patch/anchor_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvt::patch {
namespace {

std::string RandomBytes(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(seed >> 56);
  }
  return s;
}

std::vector<Anchor> AnchorsOf(std::string_view data, int bits) {
  AnchorScanner scanner(bits);
  std::vector<Anchor> found;
  // Fed in uneven steps: the anchors must not depend on how the stream is cut.
  for (size_t at = 0; at < data.size(); at += 777) scanner.Scan(data.substr(at, 777), found);
  return found;
}

TEST(AnchorScanner, SameContentGivesSameAnchorsWhereverItMoved) {
  const std::string content = RandomBytes(1 << 20, 1);
  const std::vector<Anchor> plain = AnchorsOf(content, 12);
  const std::vector<Anchor> moved = AnchorsOf(RandomBytes(5000, 2) + content, 12);
  ASSERT_GT(plain.size(), 100u);
  // After the inserted bytes the scanner meets the same anchors, 5000 later.
  size_t matched = 0;
  for (const Anchor& a : plain) {
    for (const Anchor& b : moved) matched += b.key == a.key && b.offset == a.offset + 5000;
  }
  EXPECT_GE(matched, plain.size() - 1);
}

TEST(AnchorScanner, RunsOfOneByteDoNotMakeEveryPositionAnAnchor) {
  // With one bit, half of all hash values would be anchors.
  for (int byte = 0; byte < 256; ++byte) {
    const std::vector<Anchor> found = AnchorsOf(std::string(1 << 16, static_cast<char>(byte)), 1);
    EXPECT_LE(found.size(), 64u) << byte;
  }
}

TEST(AnchorIndex, KeepsItsBoundByThinningAnchors) {
  AnchorIndex index;
  std::vector<Anchor> anchors;
  uint64_t seed = 7;
  for (size_t i = 0; i < 4 * AnchorIndex::kMaxEntries; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // Keys that meet the starting pattern, as the scanner's would.
    anchors.push_back({seed >> AnchorIndex::kStartBits, static_cast<int64_t>(i)});
  }
  index.Add(anchors);
  index.Finish();
  EXPECT_LE(index.size(), AnchorIndex::kMaxEntries);
  EXPECT_GT(index.size(), AnchorIndex::kMaxEntries / 4);
  EXPECT_GT(index.mask_bits(), AnchorIndex::kStartBits);
  // Every kept anchor meets the stricter pattern the new file is scanned with.
  const uint64_t mask = ~uint64_t{0} << (64 - index.mask_bits());
  for (const Anchor& a : anchors) {
    if ((a.key & mask) == 0) {
      EXPECT_EQ(index.Find(a.key).size(), 1u);
    }
  }
}

TEST(FindShifts, FollowsTheMajorityOrFallsBack) {
  const std::string base = RandomBytes(4 << 20, 3);
  AnchorIndex index;
  index.Add(AnchorsOf(base, AnchorIndex::kStartBits));
  index.Finish();
  ASSERT_EQ(index.mask_bits(), AnchorIndex::kStartBits);
  const auto shifts_of = [&](const std::string& target, int64_t fallback) {
    std::vector<Anchor> found;
    AnchorScanner scanner(index.mask_bits());
    scanner.Scan(target, found);
    return FindShifts(index, found, fallback);
  };

  // 300000 new bytes, then the base's first 2 MiB: one shift.
  PieceShifts one = shifts_of(RandomBytes(300000, 4) + base.substr(0, 2 << 20), 0);
  EXPECT_TRUE(one.known);
  EXPECT_EQ(one.common, -300000);
  EXPECT_EQ(one.low, -300000);
  EXPECT_EQ(one.high, -300000);

  // 1 MiB deleted inside the piece: two shifts, the longer part's common.
  PieceShifts two = shifts_of(base.substr(0, 1 << 20) + base.substr(2 << 20, 2 << 20), 0);
  EXPECT_EQ(two.common, 1 << 20);
  EXPECT_EQ(two.low, 0);
  EXPECT_EQ(two.high, 1 << 20);

  PieceShifts none = shifts_of(RandomBytes(1 << 20, 5), 1234);
  EXPECT_FALSE(none.known);
  EXPECT_EQ(none.common, 1234);
}

}  // namespace
}  // namespace kvt::patch
