// LineOrder: the order in which a run starts its downloads from a store
// across a network.
//
// Over a long line a run is bound twice: by the bytes the line carries, and
// by the round trip every request waits before its first byte, paid by each
// request in flight in turn. A release lists its files grouped by kind, and
// so often by size. Fetched in that order, its large files come in one
// stretch, where the line is full while few requests are made, and its
// small files in another, where every request waits its round trip while
// the line idles; the two costs add up. Mixed, they overlap: a few large
// downloads keep the line busy while the other requests in flight work
// through the small files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kvt {

// A permutation of the indexes of sizes (each job's bytes to download). The
// largest job comes first, so that no large file is left to run alone at
// the end. After that, each next job is the largest left while the bytes
// handed out are at or behind the share of jobs handed out, and one smaller
// than the mean job while they are ahead, so bytes and requests run out
// together. Those smaller jobs are handed out spread evenly over their
// sizes, not smallest first, so that every stretch of the run mixes them
// as the whole release does. Jobs of equal size keep their order; a list
// of equal sizes comes back unchanged.
std::vector<size_t> LineOrder(std::span<const uint64_t> sizes);

}  // namespace kvt
