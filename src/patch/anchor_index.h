// Content-defined anchors: positions in a file chosen by its bytes alone
// (where a rolling hash of the last 64 bytes hits a pattern), so that the
// same content yields the same anchors wherever insertions or deletions have
// moved it. The maker indexes the base's anchors once, then finds, for each
// piece of the new file, where in the base that piece's content sits: the
// most common distance between an anchor in the piece and the same anchor
// in the base.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kvt::patch {

// One anchor: where it ends in its stream, and the rolling hash there,
// which names the content before it.
struct Anchor {
  uint64_t key = 0;
  int64_t offset = 0;
};

// Rolls the hash over a stream fed in consecutive pieces.
class AnchorScanner {
 public:
  // An anchor where the hash's top mask_bits bits are zero: on average one
  // every 2^mask_bits bytes.
  explicit AnchorScanner(int mask_bits) : mask_(~uint64_t{0} << (64 - mask_bits)) {}

  // Appends to found the anchors in data, the stream's next bytes.
  void Scan(std::string_view data, std::vector<Anchor>& found);

 private:
  uint64_t mask_;
  uint64_t hash_ = 0;
  int64_t offset_ = 0;
  int64_t last_anchor_ = -(int64_t{1} << 62);
};

// The base's anchors, looked up by key. Built by Add in stream order, then
// Finish; it keeps at most kMaxEntries entries by raising the pattern's
// number of bits (halving the density) whenever it would grow beyond, so
// its memory has a fixed bound whatever the base's size.
class AnchorIndex {
 public:
  static constexpr int kStartBits = 15;  // one anchor per 32 KiB
  static constexpr size_t kMaxEntries = size_t{1} << 17;

  void Add(std::span<const Anchor> anchors);
  // Sorts the entries and drops keys seen more than a few times: repeated
  // content says nothing about where a piece came from.
  void Finish();

  // The bits the scanner of the new file must use to find the same anchors.
  int mask_bits() const { return mask_bits_; }
  size_t size() const { return entries_.size(); }
  // The base offsets of the anchor with this key (after Finish).
  std::span<const Anchor> Find(uint64_t key) const;

 private:
  int mask_bits_ = kStartBits;
  bool full_ = false;
  std::vector<Anchor> entries_;
};

// Where a piece of the new file sits in the base, as shifts: base offset
// minus new-file offset.
struct PieceShifts {
  // The shift most of the piece's known anchors share; the fallback when
  // none is known.
  int64_t common = 0;
  // The least and greatest shift that a good share of the anchors agree on
  // (content inserted or deleted inside the piece gives two); both equal
  // common when there is only one.
  int64_t low = 0;
  int64_t high = 0;
  // False when no anchor of the piece is in the index.
  bool known = false;
};

PieceShifts FindShifts(const AnchorIndex& index, std::span<const Anchor> anchors, int64_t fallback);

}  // namespace kvt::patch
