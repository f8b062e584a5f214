// RawDeflate: data compressed as the publisher stores objects, raw DEFLATE
// with no zlib or gzip wrapper, so tests can build compressed objects
// without running the publisher.
#pragma once

#include <string>
#include <string_view>

namespace kvt::test {

// data at the best compression; a zlib failure fails the calling test.
std::string RawDeflate(std::string_view data);

}  // namespace kvt::test
