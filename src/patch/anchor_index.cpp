#include "patch/anchor_index.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_map>

namespace kvt::patch {
namespace {

// Anchors closer than this to the previous one are skipped, so that long
// runs of one byte (or any short period that happens to hit the pattern)
// cannot make every position an anchor.
constexpr int64_t kMinAnchorGap = 1024;
// A key seen more often than this in the base names repeated content.
constexpr size_t kMaxRepeats = 4;
// Beyond this the pattern is so rare that anchors would not say anything;
// the index then simply stops growing.
constexpr int kMaxBits = 40;

// The gear table: one fixed pseudo-random 64-bit value per byte
// (splitmix64), the same in every build so that maker and tests agree.
constexpr std::array<uint64_t, 256> MakeGear() {
  std::array<uint64_t, 256> gear{};
  uint64_t state = 0x4b56545041544348ull;
  for (auto& g : gear) {
    state += 0x9e3779b97f4a7c15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    g = z ^ (z >> 31);
  }
  return gear;
}
constexpr std::array<uint64_t, 256> kGear = MakeGear();

}  // namespace

void AnchorScanner::Scan(std::string_view data, std::vector<Anchor>& found) {
  uint64_t hash = hash_;
  int64_t offset = offset_;
  for (const char c : data) {
    // Each step shifts older bytes one bit further up, so the top bits
    // depend on the last 64 bytes only.
    hash = (hash << 1) + kGear[static_cast<unsigned char>(c)];
    ++offset;
    if ((hash & mask_) == 0 && offset - last_anchor_ >= kMinAnchorGap) {
      found.push_back({hash, offset});
      last_anchor_ = offset;
    }
  }
  hash_ = hash;
  offset_ = offset;
}

void AnchorIndex::Add(std::span<const Anchor> anchors) {
  const uint64_t mask = ~uint64_t{0} << (64 - mask_bits_);
  for (const Anchor& a : anchors) {
    if (full_ || (a.key & mask) != 0) continue;
    entries_.push_back(a);
  }
  while (!full_ && entries_.size() > kMaxEntries) {
    if (mask_bits_ == kMaxBits) {
      entries_.resize(kMaxEntries);
      full_ = true;
      break;
    }
    ++mask_bits_;
    const uint64_t stricter = ~uint64_t{0} << (64 - mask_bits_);
    std::erase_if(entries_, [&](const Anchor& a) { return (a.key & stricter) != 0; });
  }
}

void AnchorIndex::Finish() {
  std::ranges::sort(entries_, [](const Anchor& a, const Anchor& b) {
    return a.key != b.key ? a.key < b.key : a.offset < b.offset;
  });
  std::vector<Anchor> kept;
  kept.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size();) {
    size_t j = i;
    while (j < entries_.size() && entries_[j].key == entries_[i].key) ++j;
    if (j - i <= kMaxRepeats) kept.insert(kept.end(), entries_.begin() + i, entries_.begin() + j);
    i = j;
  }
  entries_ = std::move(kept);
  entries_.shrink_to_fit();
}

std::span<const Anchor> AnchorIndex::Find(uint64_t key) const {
  const auto lo = std::ranges::lower_bound(entries_, key, {}, &Anchor::key);
  auto hi = lo;
  while (hi != entries_.end() && hi->key == key) ++hi;
  return {lo, hi};
}

PieceShifts FindShifts(const AnchorIndex& index, std::span<const Anchor> anchors, int64_t fallback) {
  std::unordered_map<int64_t, int> votes;
  for (const Anchor& a : anchors) {
    for (const Anchor& b : index.Find(a.key)) ++votes[b.offset - a.offset];
  }
  PieceShifts found{fallback, fallback, fallback, false};
  int best_votes = 0;
  for (const auto& [shift, n] : votes) {
    // Ties go to the shift nearest the fallback (the previous piece's), so
    // the choice does not depend on the map's order.
    const int64_t d = std::llabs(shift - fallback);
    const int64_t best_d = std::llabs(found.common - fallback);
    const bool nearer = n == best_votes && (d < best_d || (d == best_d && shift < found.common));
    if (n > best_votes || nearer) {
      found.common = shift;
      best_votes = n;
    }
  }
  if (best_votes == 0) return found;
  found.known = true;
  found.low = found.high = found.common;
  // A shift with a single vote may be a chance match of repeated content;
  // only shifts that several anchors share widen the range.
  const int enough = std::max(2, best_votes / 4);
  for (const auto& [shift, n] : votes) {
    if (n < enough) continue;
    found.low = std::min(found.low, shift);
    found.high = std::max(found.high, shift);
  }
  return found;
}

}  // namespace kvt::patch
