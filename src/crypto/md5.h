// MD5, only to compare a file with what an object store says it holds: the
// ETag of an object uploaded in one piece is the MD5 of its bytes. Never a
// check of anything's integrity or origin; SHA-256 (sha256.h) is that.
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kvt {

// The MD5 of data as 32 lower-case hex digits.
std::string Md5Hex(std::string_view data);

}  // namespace kvt
