// BucketAddress: where a store lies in an S3-compatible bucket: the bucket,
// the prefix its keys start with, the endpoint that serves the bucket and
// the region its requests are signed for. It makes the URL of each key, in
// path style (http://host:port/BUCKET/PREFIX/rel, what self-hosted object
// stores serve) or virtual-host style (https://BUCKET.host/PREFIX/rel, what
// the large providers prefer), and the base URL clients read the store at
// when the bucket itself is public. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt::publish {

// The region requests are signed for when neither a flag, the environment
// nor a profile names one.
inline constexpr std::string_view kDefaultRegion = "us-east-1";

struct BucketAddress {
  std::string bucket;
  std::string prefix;    // "" or "a/b": no slash at either end
  std::string endpoint;  // "https://host[:port]", no path, no slash at the end
  std::string region;
  bool virtual_host = false;

  // "s3://BUCKET/PREFIX", for messages.
  std::string Name() const;
  // The key of the store file rel: "PREFIX/rel".
  std::string Key(std::string_view rel) const;
  // The URL of the store file rel.
  std::string URL(std::string_view rel) const;
  // The URL of a request about the bucket itself (listing), with query
  // already encoded and in canonical order.
  std::string BucketURL(std::string_view query) const;
  // The store's base URL as clients name it ("…/PREFIX/").
  std::string BaseURL() const;
};

// "s3://BUCKET" or "s3://BUCKET/PREFIX" (a slash at the end is dropped)
// into bucket and prefix; the rest of the address is left empty. Refuses a
// bucket name of other characters than lower-case letters, digits, "." and
// "-" (3 to 63 of them), and a prefix with other characters than letters,
// digits, "/", ".", "_", "-" and "~" or with an empty, "." or ".." segment,
// so that every key is sent as written and signed as sent.
Result<BucketAddress> ParseBucketURL(std::string_view text);

// An endpoint as given ("http://127.0.0.1:7480", "https://s3.example.com/")
// without its slash at the end. Refuses another scheme than http and
// https, and an endpoint with a path, a query or a user name.
Result<std::string> ParseEndpoint(std::string_view text);

// The endpoint of the region at the largest provider (virtual-host style
// there): "https://s3.<region>.amazonaws.com".
std::string ProviderEndpoint(std::string_view region);

// text encoded for a URL's path or query: every byte but letters, digits,
// "-", ".", "_" and "~" as %XX (upper-case hex), and "/" too unless
// keep_slash: the encoding request signatures are computed over.
std::string URIEncode(std::string_view text, bool keep_slash);

}  // namespace kvt::publish
