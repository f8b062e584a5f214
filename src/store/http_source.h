// HTTPSource: an engine store published under an HTTP or HTTPS base URL.
// Every request is retried on transient failures with exponential backoff,
// and downloads resume a partial file with a byte-range request.
//
// Shared by reference: one HTTPSource serves every download worker at once.
// It is not changed after NewHTTPSource returns (tests set backoff and
// retries before first use).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/http_client.h"
#include "store/rate_limit.h"
#include "store/source.h"
#include "store/url.h"

namespace kvt {

// The slowest a download attempt may be on average: the client's stall limit
// only catches a body that stops, not one that trickles a byte now and then,
// which would otherwise hold a worker for ever. An attempt gets
// kDownloadGrace plus the time its remaining bytes take at kMinDownloadRate;
// past that it fails and the next attempt resumes where it stopped. 4 KiB/s
// is far below any line a player can install over, so only a server or path
// that has gone bad meets it; the grace (the stall limit's default) covers
// connecting, a slow first answer and TCP's slow start on small objects.
inline constexpr int64_t kMinDownloadRate = 4 * 1024;  // bytes per second
inline constexpr std::chrono::seconds kDownloadGrace{60};

// The time a Fetch has in all, retries and the waits between them
// included: a file read whole into memory has a small limit known before
// the first byte, so unlike a download it has no reason to take long, and a
// server that sends a timestamp a byte a second must not hold the run for
// minutes. A Fetch gets kFetchGrace plus its limit at kMinFetchRate; past
// that it fails with "GET <rel_path>: not complete within its deadline of
// <seconds>s", of kind kRetryable like the failures it stands for. The
// grace outlasts a connection attempt that uses up its whole time
// (kConnectTimeout, 30 s) followed by the retry waits of a short outage
// (15.5 s); 64 KiB/s is far below any line a player installs over. So a
// timestamp (16 KiB at most) gets about 60 s, a pinned metadata file (8 MiB
// at most) about 3 minutes.
inline constexpr int64_t kMinFetchRate = 64 * 1024;  // bytes per second
inline constexpr std::chrono::seconds kFetchGrace{60};
// A file its caller can do without (FetchOptional: the patch index, which
// only saves bytes) is not worth a long wait: a failure costs the bytes it
// would have saved, a wait costs the whole run. It gets a few seconds plus
// its limit at 1 MiB/s: about 21 s for the largest patch index.
inline constexpr int64_t kMinOptionalFetchRate = 1024 * 1024;  // bytes per second
inline constexpr std::chrono::seconds kOptionalFetchGrace{5};

// Downloads kept in flight by default (see Source::DownloadsAtOnce): over
// HTTP/2 they are streams of one connection; over HTTP/1.1 each is a
// connection of its own, and a store's servers see every client's, so fewer.
// Chosen from bench/latency.sh (2,000 files over a 50 ms line).
inline constexpr int64_t kDownloadsAtOnceMultiplexed = 32;
inline constexpr int64_t kDownloadsAtOnceHTTP1 = 8;

class HTTPSource final : public Source {
 public:
  // The store's base; its scheme is http or https and its path ends in "/".
  URL base;
  // The client of every request; accepts concurrent requests.
  std::shared_ptr<const HTTPClient> client;
  // Further attempts after the first; never negative.
  int retries = 5;
  // The wait before the first retry, doubled before each later one.
  std::chrono::nanoseconds backoff = std::chrono::milliseconds(500);
  // Whether a completed download is flushed to the storage device before
  // Download returns. A caller that only reads the file back, checks it
  // against its hash and deletes it may turn this off: a file torn by a
  // power cut fails that check and is fetched again, so the flush (a device
  // round trip per object) buys nothing there.
  bool flush_downloads = true;
  // The least average rate of a download attempt, in bytes per second, and
  // the time it gets on top (see kMinDownloadRate); tests make them small.
  int64_t min_rate = kMinDownloadRate;
  std::chrono::nanoseconds rate_grace = kDownloadGrace;
  // The time a Fetch has in all: fetch_grace plus its limit at
  // min_fetch_rate (see kMinFetchRate), and the same for FetchOptional; a
  // rate that is not positive sets no limit. Tests make them small.
  int64_t min_fetch_rate = kMinFetchRate;
  std::chrono::nanoseconds fetch_grace = kFetchGrace;
  int64_t min_optional_rate = kMinOptionalFetchRate;
  std::chrono::nanoseconds optional_grace = kOptionalFetchGrace;
  // Told before each wait for another attempt: the failure that calls for
  // it, the wait, and the number of the attempt to come and of all. May be
  // called from any thread that fetches or downloads; empty: nobody is told.
  using RetryNotice = std::function<void(const Error& failure, std::chrono::nanoseconds wait, int attempt,
                                         int attempts)>;
  RetryNotice on_retry{};
  // The run's cap on downloads (rate_limit.h), shared with every other
  // source of the run; absent: none. Each download attempt waits for a lane
  // of it before its request and takes every body byte from it; the time
  // it waits for either counts against neither min_rate nor the transport's
  // stall limit (a transfer its caller does not read is paused, and a
  // paused transfer is not a stalled one). Fetch and FetchOptional are not capped: they read a few
  // small files, against deadlines of their own.
  std::shared_ptr<RateLimit> rate_limit{};

  // GET ResolveURL(rel_path) with "Cache-Control: no-cache", retried. A 404 answer
  // is found false; 408, 429 and 5xx answers and the transport failures that
  // the client marks kRetryable are retried; the client's other failures (an
  // untrusted certificate, a refused redirect, too many redirects) are
  // returned at once, as they are (an untrusted certificate, of kind
  // kCertificate, with "; " and PrivateCAHint() added); any other status
  // except 200 fails with "GET <rel_path>: <status text>"; a body over
  // max_bytes fails with "GET
  // <rel_path>: larger than <max_bytes> bytes" (not retried; at most
  // max_bytes + 1 bytes are held).
  // After the last attempt the error is the last transient failure, of kind
  // kRetryable, with that failure's text. A cancelled ctx ends a backoff
  // wait at once with the context's error. The whole call, retries and
  // waits included, ends within fetch_grace plus max_bytes at
  // min_fetch_rate (and the moment the transport takes to notice, some
  // tens of milliseconds): whatever is under way then fails with "GET
  // <rel_path>: not complete within its deadline of <seconds>s", of kind
  // kRetryable.
  Result<Fetched> Fetch(const Context& ctx, std::string_view rel_path, int64_t max_bytes) override;

  // Fetch within optional_grace plus max_bytes at min_optional_rate.
  Result<Fetched> FetchOptional(const Context& ctx, std::string_view rel_path,
                                int64_t max_bytes) override;

  // Resumes dest_path with "Range: bytes=<have>-" when it already holds part
  // of the object; a 206 answer continues the file, a 200 answer restarts it.
  // Copies at most size - have bytes, then flushes the file to the storage
  // device (unless flush_downloads is off). A body that ends early is retried
  // from the new length; after the last attempt it fails with "GET
  // <rel_path>: short body (<have> of <size>)". An attempt that takes longer
  // than rate_grace plus its remaining bytes at min_rate (its waits for
  // rate_limit not counted) ends at its next read, keeping what it wrote,
  // and is retried like a short body; after the last attempt it fails with
  // "GET <rel_path>: too slow: <got> of <wanted> bytes in <seconds>s, below
  // <min_rate> bytes/s" (that attempt's bytes and time, waits not counted).
  // (A body that goes silent is ended by the client's stall limit.) Local
  // file failures before the request, the truncation after a 200 answer and
  // the client's failures that no attempt can mend (as for Fetch) are
  // returned as they are, not retried. A 404 answer fails with "GET
  // <rel_path>: 404 Not Found" of kind kNotFound. tap is told the length
  // each attempt continues from and every piece of the body once written.
  Status Download(const Context& ctx, std::string_view rel_path, int64_t size,
                  std::string_view dest_path, const Progress& progress,
                  DownloadTap* tap = nullptr) override;

  // kDownloadsAtOnceMultiplexed once the client's answers come over HTTP/2,
  // else kDownloadsAtOnceHTTP1; at most the cap's lanes when there is one.
  int64_t DownloadsAtOnce() const override;

  // The full URL of a store path: rel_path (percent-encoded where URL syntax
  // needs it) resolved against base by the rules of RFC 3986, dot segments
  // removed; the base's query and fragment are dropped.
  std::string ResolveURL(std::string_view rel_path) const;

  // Runs attempt, and again after each transient failure (an error that is
  // or wraps a kRetryable one) up to retries more times, waiting backoff,
  // then twice as long each time. Returns the first success, the first
  // permanent failure, the context's error when it is cancelled during a
  // wait, or else the last transient failure.
  Status Retry(const Context& ctx, const std::function<Status()>& attempt) const;

 private:
  // Fetch with time, when set, for the whole call.
  Result<Fetched> FetchWithin(const Context& parent, std::string_view rel_path, int64_t max_bytes,
                              std::optional<std::chrono::nanoseconds> time);
  // Fetch without a deadline of its own.
  Result<Fetched> FetchUntimed(const Context& ctx, std::string_view rel_path, int64_t max_bytes);
};

// A source for the store URL text store: a "/" is appended when store does
// not end in one. Fails with "invalid store URL <quoted text with the
// slash>" when that text does not parse as a URL or its scheme is not http
// or https, or with HTTPClient::New's error for bad client options. Sets
// retries to 5 and backoff to 500 ms; the client is made with client_options.
Result<std::shared_ptr<HTTPSource>> NewHTTPSource(std::string_view store,
                                                  const HTTPClientOptions& client_options = {});

}  // namespace kvt
