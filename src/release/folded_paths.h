// FoldedPaths: the file paths of a component folded by LowerCase (the form
// under which two paths name the same file on Windows), and FoldedSet, a
// set of such paths and of their folder prefixes. Reading the engine
// metadata of a release of a hundred thousand files runs through both for
// every update, so they hold the texts in one buffer and the set in one flat
// table: no allocation per path and one memory access per lookup in most
// cases, where node-based containers cost several of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt {

class FoldedPaths {
 public:
  void Reserve(size_t paths, size_t bytes);
  // Appends LowerCase(path) as the next entry.
  void Add(std::string_view path);
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  size_t size() const { return ends_.size(); }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

// A set of texts, each a prefix of one entry of a FoldedPaths that outlives
// the set and may keep growing (entries are kept as positions, never as
// pointers into its buffer). Each text remembers the entry that first
// brought it.
class FoldedSet {
 public:
  FoldedSet(const FoldedPaths& paths, size_t expected);

  // Adds the first length bytes of entry path, unless an equal text is in
  // the set already: then returns the entry that brought that one.
  std::optional<size_t> Insert(size_t path, size_t length);
  // The entry that brought text, when text is in the set.
  std::optional<size_t> Find(std::string_view text) const;

 private:
  // Twelve bytes, so that a table for a large release stays small enough
  // for the processor's caches: lookups are bound by memory, not work.
  struct Slot {
    uint32_t hash = 0;  // the low half of the text's hash
    uint32_t path_plus_one = 0;  // 0: a free slot
    uint32_t length = 0;
  };
  std::string_view TextOf(const Slot& s) const {
    return (*paths_)[s.path_plus_one - 1].substr(0, s.length);
  }
  // The slot holding text, or the free slot where it belongs.
  size_t Probe(std::string_view text, uint32_t hash) const;
  void Grow();

  const FoldedPaths* paths_;
  std::vector<Slot> slots_;  // a power of two, at most half full
  size_t count_ = 0;
};

}  // namespace kvt
