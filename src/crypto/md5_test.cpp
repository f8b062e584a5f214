#include "crypto/md5.h"

#include <gtest/gtest.h>

namespace kvt {
namespace {

// The digests an object store gives as the ETag of these bodies.
TEST(Md5Test, KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("hello\n"), "b1946ac92492d2347c6235b4d2611184");
}

}  // namespace
}  // namespace kvt
