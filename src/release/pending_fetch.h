// PendingFetch: one Fetch begun on a thread of its own, its answer taken
// later. The trust refresh asks the store for a file it is going to need
// (the timestamp beside the lookup of the next root, a pinned file once its
// pin is known) while it is still checking what came before; the answer is
// taken, and checked, exactly where the refresh would otherwise have asked
// for it, so nothing is trusted sooner, only fetched sooner.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "release/fetcher.h"

namespace kvt {

class PendingFetch {
 public:
  // How the file is fetched: a Fetch of rel_path with max_bytes, or a call
  // of that kind (Source::FetchOptional), under the context given.
  using Call = std::function<Result<Fetched>(const Context& ctx, std::string_view rel_path,
                                             int64_t max_bytes)>;

  // Begins store.Fetch(rel_path, max_bytes) under a child of ctx. Should
  // the system refuse a thread, the fetch is made when it is taken instead.
  // store must outlive this, and allow Fetch from several threads at once
  // (Fetcher::FetchesAtOnce).
  PendingFetch(Fetcher& store, const Context& ctx, std::string rel_path, int64_t max_bytes);
  // The same with call in place of store.Fetch.
  PendingFetch(Call call, const Context& ctx, std::string rel_path, int64_t max_bytes);
  // An answer not taken is not wanted: the fetch is cancelled and waited for.
  ~PendingFetch();
  PendingFetch(const PendingFetch&) = delete;
  PendingFetch& operator=(const PendingFetch&) = delete;

  const std::string& rel_path() const { return rel_path_; }
  int64_t max_bytes() const { return max_bytes_; }

  // Waits for the answer and hands it over; once only.
  Result<Fetched> Take();
  // Whether Take was called: the fetch, and whatever its call did beside
  // it, is over.
  bool taken() const { return taken_; }

 private:
  Call call_;
  Context ctx_;
  std::string rel_path_;
  int64_t max_bytes_;
  std::optional<Result<Fetched>> answer_;  // written by thread_ before it ends
  bool taken_ = false;
  std::thread thread_;
};

}  // namespace kvt
