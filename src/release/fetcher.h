// Fetcher: how the trust refresh reads metadata files from a store. A store
// source implements it; tests use a folder or an in-memory fake.
// Implementations must be safe to call from one thread at a time, and from
// several at once when they say so (FetchesAtOnce).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kvt {

struct Fetched {
  bool found = false;  // false: the store has no such file (not an error)
  std::string data;    // the whole file when found
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Reads the store file at rel_path (forward slashes, relative to the
  // store's base) whole. Exactly one of three outcomes: found with its bytes;
  // not found; or an error, which includes a file longer than max_bytes
  // (never returned, not even in part). ctx carries the cancellation.
  virtual Result<Fetched> Fetch(const Context& ctx, std::string_view rel_path,
                                int64_t max_bytes) = 0;

  // Whether Fetch may be called from several threads at once. The refresh
  // then asks for a file it will need while it still checks the one
  // before, which over a long line saves it round trips; otherwise it asks
  // for one file at a time.
  virtual bool FetchesAtOnce() const { return false; }
};

}  // namespace kvt
