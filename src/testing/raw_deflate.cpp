/*
 * Compresses a whole string in one zlib call, into a buffer sized for the worst case and then
 * trimmed.
 */
#include "testing/raw_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace kvt::test {

std::string RawDeflate(std::string_view data) {
  z_stream zs{};
  // Negative window bits: no header and no trailer.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialised stream; its upper bound is what lets a single Z_FINISH call
  // reach the end.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace kvt::test
