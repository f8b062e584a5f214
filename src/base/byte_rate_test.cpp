/*
 * Runs ParseByteRate over two tables: texts it must turn into an exact count of bytes per second,
 * and texts it must refuse with an exact reason. The largest accepted and the smallest refused G
 * value lie on either side of 2^63 and so pin the upper limit.
 */
#include "base/byte_rate.h"

#include <gtest/gtest.h>

#include <string>

namespace kvt {
namespace {

TEST(ByteRateTest, ParsesNumbersWithBinarySuffixes) {
  struct Case {
    const char* text;
    int64_t bytes;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"0K", 0},
      {"0.0", 0},
      {"1", 1},
      {"4096", 4096},
      {"500K", 500 * 1024},
      {"500k", 500 * 1024},
      {"2M", 2 * 1024 * 1024},
      {"2m", 2 * 1024 * 1024},
      {"1.5M", 1536 * 1024},
      {".5K", 512},
      {"3.", 3},
      {"1G", int64_t{1} << 30},
      {"1.25g", (int64_t{5} << 30) / 4},
      {"1.9", 1},  // a fraction of a byte is dropped
      {"007", 7},
      {"8589934591G", int64_t{8589934591} << 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseByteRate(c.text);
    // Stops the test on a refusal, since *got below would then have no value to read; the rows
    // after it do not run.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.bytes);
  }
}

// "0.0009K" is 0.9216 bytes, which rounds down to 0 although the rate is not zero, so it must be
// refused rather than returned as the 0 that means no cap.
TEST(ByteRateTest, RefusesWhatIsNotARate) {
  const std::string malformed =
      "want bytes per second: a number with an optional K, M or G, such as 500K or 1.5M";
  struct Case {
    const char* text;
    std::string reason;
  } cases[] = {
      {"fast", malformed},
      {"K", malformed},
      {".", malformed},
      {"-1M", malformed},
      {"+1M", malformed},
      {"1e6", malformed},
      {"inf", malformed},
      {"2 M", malformed},
      {" 2M", malformed},
      {"2MB", malformed},
      {"2Mb", malformed},
      {"2T", malformed},
      {"1.2.3", malformed},
      {"0x10", malformed},
      {"0.5", "less than 1 byte per second"},
      {"0.0009K", "less than 1 byte per second"},
      {"8589934592G", "value out of range"},
      {"99999999999999999999", "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseByteRate(c.text);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text(), c.reason);
  }
}

}  // namespace
}  // namespace kvt
