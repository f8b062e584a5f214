/*
 * Checks that a PendingFetch starts before it is taken, is cancelled when dropped, and follows its
 * caller's context. The tests share a fetcher that blocks a call until it is released or
 * cancelled, so a test decides when an answer can exist and reads atomic counters to see what the
 * background thread did.
 */
#include "release/pending_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "testing/eventually.h"

namespace kvt {
namespace {

using namespace std::chrono_literals;

// Answers every path with its own name after waiting for its context: held
// until released, or cancelled.
class HeldFetcher final : public Fetcher {
 public:
  Result<Fetched> Fetch(const Context& ctx, std::string_view rel_path, int64_t max_bytes) override {
    ++started;
    while (!released && !ctx.Cancelled()) ctx.Sleep(1ms);
    // Tested after the loop, so cancellation wins even when released is set as well.
    if (ctx.Cancelled()) {
      ++cancelled;
      return Fail(ctx.Err().error());
    }
    return Fetched{.found = true, .data = std::string(rel_path) + "/" + std::to_string(max_bytes)};
  }
  bool FetchesAtOnce() const override { return true; }

  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  std::atomic<bool> released{false};
};

TEST(PendingFetchTest, AsksAtOnceAndHandsTheAnswerOverWhenTaken) {
  HeldFetcher store;
  PendingFetch ahead(store, Context(), "timestamp.kvtm", 16384);
  EXPECT_EQ(ahead.rel_path(), "timestamp.kvtm");
  EXPECT_EQ(ahead.max_bytes(), 16384);
  // Under way before anyone waits for it.
  ASSERT_TRUE(test::Eventually([&] { return store.started == 1; }));
  store.released = true;
  const Result<Fetched> got = ahead.Take();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->data, "timestamp.kvtm/16384");
  EXPECT_EQ(store.cancelled, 0);
}

TEST(PendingFetchTest, AnAnswerNeverTakenIsCancelled) {
  HeldFetcher store;
  {
    PendingFetch ahead(store, Context(), "meta/x.kvtm", 100);
    ASSERT_TRUE(test::Eventually([&] { return store.started == 1; }));
  }  // would wait for ever unless cancelled
  // Exact without polling: the destructor has joined the thread, and the count rises before Fetch
  // returns.
  EXPECT_EQ(store.cancelled, 1);
}

TEST(PendingFetchTest, TheCallersCancellationReachesIt) {
  HeldFetcher store;
  const Context ctx;
  PendingFetch ahead(store, ctx, "root/2.kvtm", 100);
  // released stays false in this test, so Take can return only because this cancel reaches the
  // context made from ctx.
  ctx.Cancel();
  const Result<Fetched> got = ahead.Take();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrorKind::kCancelled)) << got.error().text();
}

}  // namespace
}  // namespace kvt
