#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace kvt {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsWaitsAndReachesChildren) {
  Context root;
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  EXPECT_TRUE(root.Sleep(1ms));
  EXPECT_TRUE(root.Err().has_value());

  std::thread canceller([&] { root.Cancel(); });
  // Would take an hour unless the cancellation ends it.
  EXPECT_FALSE(grandchild.Sleep(std::chrono::hours(1)));
  canceller.join();
  EXPECT_TRUE(child.Cancelled());
  ASSERT_FALSE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(grandchild.Err().error(), ErrorKind::kCancelled));
  // A child of a cancelled context starts cancelled.
  EXPECT_TRUE(root.WithCancel().Cancelled());
}

TEST(ContextTest, ChildCancelLeavesParent) {
  Context root;
  Context child = root.WithCancel();
  child.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_FALSE(root.Cancelled());
}

}  // namespace
}  // namespace kvt
