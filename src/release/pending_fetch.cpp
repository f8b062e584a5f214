/*
 * Runs one fetch on a background thread that leaves its result in answer_, which Take moves out.
 * Joining the thread orders its write before the caller's read, so answer_ needs no lock.
 */
#include "release/pending_fetch.h"

#include <system_error>
#include <utility>

namespace kvt {

PendingFetch::PendingFetch(Fetcher& store, const Context& ctx, std::string rel_path,
                           int64_t max_bytes)
    : PendingFetch([&store](const Context& c, std::string_view rel,
                            int64_t max) { return store.Fetch(c, rel, max); },
                   ctx, std::move(rel_path), max_bytes) {}

PendingFetch::PendingFetch(Call call, const Context& ctx, std::string rel_path, int64_t max_bytes)
    : call_(std::move(call)),
      ctx_(ctx.WithCancel()),
      rel_path_(std::move(rel_path)),
      max_bytes_(max_bytes) {
  try {
    thread_ = std::thread([this] { answer_.emplace(call_(ctx_, rel_path_, max_bytes_)); });
  } catch (const std::system_error&) {
    // Without a thread of its own the fetch simply waits until it is taken.
  }
}

PendingFetch::~PendingFetch() {
  // Not joinable means that Take has joined the thread or that none was started.
  if (!thread_.joinable()) return;
  ctx_.Cancel();
  thread_.join();
}

Result<Fetched> PendingFetch::Take() {
  taken_ = true;
  if (thread_.joinable()) thread_.join();
  // With no thread started, the call is made here, on the caller's thread.
  if (!answer_) answer_.emplace(call_(ctx_, rel_path_, max_bytes_));
  Result<Fetched> out = std::move(*answer_);
  answer_.reset();
  return out;
}

}  // namespace kvt
