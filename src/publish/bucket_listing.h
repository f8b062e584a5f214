// The XML answers of an S3-compatible bucket that the publisher reads: a
// page of a key listing (ListObjectsV2) and an error body. Only the few
// elements needed are taken, by a small reader of well-formed XML that
// never expands anything but the five predefined entities and character
// references, so a hostile or broken answer can make a listing fail but
// never make it large. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kvt::publish {

struct ListedKey {
  std::string key;
  int64_t size = 0;
  std::string etag;  // without its quotes
};

struct ListingPage {
  std::vector<ListedKey> keys;        // Contents
  std::vector<std::string> prefixes;  // CommonPrefixes (with a delimiter)
  bool truncated = false;             // IsTruncated: more pages follow
  std::string next_token;             // NextContinuationToken
};

// One page of a ListObjectsV2 answer. Fails on text that is not a
// ListBucketResult, a Contents without a Key or with a Size that is not a
// number, and a truncated page without a continuation token (which would
// list the same page for ever).
Result<ListingPage> ParseListingPage(std::string_view xml);

// The Code and Message of an error body ("SignatureDoesNotMatch", "The
// request signature we calculated does not match ..."); empty when the body
// is not one.
struct BucketError {
  std::string code;
  std::string message;
};
BucketError ParseBucketError(std::string_view xml);

}  // namespace kvt::publish
