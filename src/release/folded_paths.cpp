/*
 * Packs folded paths end to end in one string and indexes prefixes of them in an open-addressing
 * table with linear probing. Insert and Find both go through Probe, and tell a match from a free
 * slot by path_plus_one. Slots hold entry numbers and lengths, so a text is read back through the
 * FoldedPaths whenever the hashes agree.
 */
#include "release/folded_paths.h"

#include <bit>
#include <functional>

#include "base/lower_case.h"

namespace kvt {
namespace {

uint32_t HashOf(std::string_view text) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(text));
}

// A power of two, since Probe masks instead of dividing: 100 expected texts give 256 slots, 1
// gives 16.
size_t SlotsFor(size_t expected) { return std::bit_ceil(std::max<size_t>(16, 2 * expected)); }

}  // namespace

void FoldedPaths::Reserve(size_t paths, size_t bytes) {
  ends_.reserve(paths);
  text_.reserve(bytes);
}

void FoldedPaths::Add(std::string_view path) {
  AppendLowerCase(text_, path);
  ends_.push_back(text_.size());
}

FoldedSet::FoldedSet(const FoldedPaths& paths, size_t expected)
    : paths_(&paths), slots_(SlotsFor(expected)) {}

size_t FoldedSet::Probe(std::string_view text, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  // Ends because at least half the slots are free.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.path_plus_one == 0 || (s.hash == hash && TextOf(s) == text)) return i;
  }
}

std::optional<size_t> FoldedSet::Insert(size_t path, size_t length) {
  const std::string_view text = (*paths_)[path].substr(0, length);
  const uint32_t hash = HashOf(text);
  size_t at = Probe(text, hash);
  if (slots_[at].path_plus_one != 0) return slots_[at].path_plus_one - 1;
  // 16 slots take 8 texts; the ninth doubles the table, which makes the slot found above stale,
  // hence the second Probe.
  if (2 * (count_ + 1) > slots_.size()) {
    Grow();
    at = Probe(text, hash);
  }
  slots_[at] = Slot{.hash = hash,
                    .path_plus_one = static_cast<uint32_t>(path + 1),
                    .length = static_cast<uint32_t>(length)};
  ++count_;
  return std::nullopt;
}

std::optional<size_t> FoldedSet::Find(std::string_view text) const {
  const Slot& s = slots_[Probe(text, HashOf(text))];
  if (s.path_plus_one == 0) return std::nullopt;
  return s.path_plus_one - 1;
}

void FoldedSet::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(2 * old.size(), Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.path_plus_one == 0) continue;
    // The old texts are distinct, so the stored hash is enough and no text is compared.
    size_t i = s.hash & mask;
    while (slots_[i].path_plus_one != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace kvt
