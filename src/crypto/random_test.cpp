/*
 * Checks that one 32-byte draw is not all zero and that two draws differ.
 */
#include "crypto/random.h"

#include <gtest/gtest.h>

#include <array>

namespace kvt {
namespace {

TEST(RandomTest, FillsWithFreshBytesEachCall) {
  const std::array<uint8_t, 32> zero{};
  std::array<uint8_t, 32> a{}, b{};
  RandomBytes(a);
  RandomBytes(b);
  EXPECT_NE(a, zero);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kvt
