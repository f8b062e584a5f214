// BucketStore: an engine store in an S3-compatible bucket under a prefix,
// the StoreWriter that kvtstore push copies a local store into. Its
// requests go through libcurl (not the bootstrapper's HTTPClient, which
// serves clients), signed with libcurl's own AWS Signature Version 4
// (CURLOPT_AWS_SIGV4); each body goes with its SHA-256 as
// x-amz-content-sha256, which the server checks, so a local file that does
// not hold what its name says is refused rather than stored. Files are
// read from disk as they are sent: memory does not grow with their size.
// Each file gets the Cache-Control of its kind (store_layout.h).
//
// How it keeps StoreWriter's promises, and where a bucket cannot:
//   - A Put is whole or absent: an object store shows an object only once
//     all of it has arrived.
//   - Put of local files sends several at once (BucketOptions::workers);
//     on a failure any of them may be in the bucket.
//   - PutLast reads the file right before its upload and refuses when it
//     no longer holds old, and sends the upload with If-Match (the ETag
//     read) or If-None-Match, which a server that honours conditional
//     writes uses to refuse a write that came in between. A bucket has no
//     compare-and-swap every server honours, so two machines pushing to one
//     bucket can still undo each other: one machine pushes.
//   - A bucket has no lock (Lock gives a null lock), no local path, and no
//     leftovers (nothing with a dot name is ever uploaded).
//
// Requests that meet a lost connection, a time-out, 429 or a 5xx answer are
// retried, BucketOptions::retries more times with a backoff that doubles.
// Every other answer fails at once with the server's code and message.
// Secrets never appear in a message. Linux only: the Windows build's
// OpenBucket fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "publish/bucket_address.h"
#include "publish/bucket_credentials.h"
#include "publish/store_writer.h"

namespace kvt::publish {

struct BucketOptions {
  BucketAddress address;
  BucketCredentials credentials;
  // A PEM file of certificate authorities the endpoint may also chain to,
  // besides the system's; empty: the system's alone.
  std::string ca_file;
  std::string user_agent;
  // A request is tried this many more times after a failure worth
  // retrying, waiting backoff, then twice as long each time.
  int retries = 5;
  std::chrono::nanoseconds backoff = std::chrono::milliseconds(500);
  // Uploads at once in a Put of local files.
  int64_t workers = 8;
  // Called after each file the bucket has taken in (rel, its size), one
  // call at a time, from any thread. May be empty.
  std::function<void(std::string_view rel, int64_t size)> on_put;
};

// A store in the bucket options.address names. Makes no request; fails
// only when the transport cannot be set up.
Result<std::unique_ptr<StoreWriter>> OpenBucket(BucketOptions options);

}  // namespace kvt::publish
