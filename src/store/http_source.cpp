#include "store/http_source.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/file.h"
#include "store/counting_reader.h"
#include "store/url_reference.h"

namespace kvt {
namespace {

// Characters a path segment may carry as they are (RFC 3986 pchar, plus the
// separator); every other byte is percent-encoded.
bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (KeptInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

bool TransientStatus(int code) { return code == 408 || code == 429 || code >= 500; }

Error StatusError(std::string_view rel_path, const HTTPResponse& resp) {
  return Errorf("GET %s: %s", rel_path, resp.StatusText());
}

// A request that got no answer. A store whose certificate is not trusted
// is told what to do about it: the failure alone reads like a broken store.
Error RequestError(const Error& err) {
  if (err.kind() != ErrorKind::kCertificate) return err;
  return Error(ErrorKind::kCertificate, err.text() + "; " + std::string(PrivateCAHint()));
}

// Reads the body until it ends or limit bytes are held, whichever is first.
Result<std::string> ReadAtMost(Reader& r, int64_t limit) {
  std::string data;
  const auto buf = std::make_unique<char[]>(kCopyBufferSize);
  while (static_cast<int64_t>(data.size()) < limit) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(
        limit - static_cast<int64_t>(data.size()), static_cast<int64_t>(kCopyBufferSize)));
    TRY_ASSIGN(const size_t got, r.Read(std::span<char>(buf.get(), want)));
    if (got == 0) break;
    // Grow by doubling as usual, but never past the limit.
    if (data.size() + got > data.capacity()) {
      data.reserve(static_cast<size_t>(std::min<int64_t>(
          limit, static_cast<int64_t>(std::max(2 * data.capacity(), data.size() + got)))));
    }
    data.append(buf.get(), got);
  }
  return data;
}

// The body of one download attempt, ended once the attempt has used up its
// time, and held to the run's cap when there is one. Checked before each
// read, so what arrived before the limit is written and kept for the next
// attempt. The time spent waiting for the cap is the cap's, not the line's:
// it moves the deadline on by as much.
class TimedReader final : public Reader {
 public:
  using Clock = std::chrono::steady_clock;

  TimedReader(Reader& r, std::string_view rel_path, int64_t wanted, int64_t min_rate,
              Clock::time_point start, Clock::time_point deadline, RateLimit* cap,
              const Context& ctx)
      : r_(r),
        rel_path_(rel_path),
        wanted_(wanted),
        min_rate_(min_rate),
        start_(start),
        deadline_(deadline),
        cap_(cap),
        ctx_(ctx) {}

  Result<size_t> Read(std::span<char> buf) override {
    if (const auto now = Clock::now(); now >= deadline_) {
      const double secs = std::chrono::duration<double>(now - start_).count();
      return Fail(
          Error::Retryable(Errorf("GET %s: too slow: %d of %d bytes in %.1fs, below %d bytes/s",
                                  rel_path_, got_, wanted_, secs, min_rate_)));
    }
    TRY_ASSIGN(const size_t n, r_.Read(buf));
    got_ += static_cast<int64_t>(n);
    if (cap_ != nullptr && n > 0) {
      TRY_ASSIGN(const std::chrono::nanoseconds waited, cap_->Take(ctx_, static_cast<int64_t>(n)));
      const auto by = std::chrono::duration_cast<Clock::duration>(waited);
      start_ += by;
      if (deadline_ != Clock::time_point::max()) deadline_ += by;
    }
    return n;
  }

 private:
  Reader& r_;
  std::string_view rel_path_;
  int64_t wanted_;
  int64_t min_rate_;
  Clock::time_point start_;
  Clock::time_point deadline_;
  RateLimit* cap_;
  const Context& ctx_;
  int64_t got_ = 0;
};

// The time grace plus bytes at min_rate take; none when min_rate is not
// positive, or past a century, which is as good as never and stays clear
// of overflow.
std::optional<std::chrono::nanoseconds> TimeFor(int64_t bytes, int64_t min_rate,
                                                std::chrono::nanoseconds grace) {
  if (min_rate <= 0) return std::nullopt;
  const double budget =
      std::chrono::duration<double>(grace).count() +
      static_cast<double>(std::max<int64_t>(bytes, 0)) / static_cast<double>(min_rate);
  constexpr double kNever = 100.0 * 365 * 24 * 3600;
  if (!(budget < kNever)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(budget));
}

// When an attempt that starts at start and has remaining bytes to bring must
// be done; far in the future when min_rate is not positive.
std::chrono::steady_clock::time_point AttemptDeadline(std::chrono::steady_clock::time_point start,
                                                      int64_t remaining, int64_t min_rate,
                                                      std::chrono::nanoseconds grace) {
  using Clock = std::chrono::steady_clock;
  const auto time = TimeFor(remaining, min_rate, grace);
  if (!time) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(*time);
}

// Cancels a context once a time has passed, unless it goes out of scope
// first. Both transports already end every wait of a request at a cancelled
// context, so a deadline asks nothing more of them; a thread of its own
// keeps the clock running while the caller is blocked in one.
class CancelLater {
 public:
  CancelLater(const Context& target, std::optional<std::chrono::nanoseconds> after) {
    if (!after) return;
    thread_ = std::thread([this, target, t = *after] {
      if (!stop_.Sleep(t)) return;
      fired_ = true;
      target.Cancel();
    });
  }
  ~CancelLater() {
    stop_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  CancelLater(const CancelLater&) = delete;
  CancelLater& operator=(const CancelLater&) = delete;

  // Whether the time ran out and the context was cancelled for it.
  bool fired() const { return fired_; }

 private:
  Context stop_;
  std::atomic<bool> fired_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace

int64_t HTTPSource::DownloadsAtOnce() const {
  const int64_t best =
      client && client->Multiplexes() ? kDownloadsAtOnceMultiplexed : kDownloadsAtOnceHTTP1;
  // More than the cap lets move bytes at once would only wait for a lane.
  return rate_limit ? std::min(best, rate_limit->lanes()) : best;
}

std::string HTTPSource::ResolveURL(std::string_view rel_path) const {
  // The escaped path is a path and nothing else, even where it starts with
  // "//" or has a ":" in its first segment, so it is merged as a path.
  return base.scheme + "://" + base.authority + ResolvePath(base.path, EscapePath(rel_path));
}

Status HTTPSource::Retry(const Context& ctx, const std::function<Status()>& attempt) const {
  const int max_retries = std::max(retries, 0);
  std::chrono::nanoseconds wait = backoff;
  std::optional<Error> last;
  for (int i = 0; i <= max_retries;) {
    if (i > 0) {
      // A request that failed because the run was stopped is no retry to
      // tell of: the wait below ends at once.
      if (on_retry && !ctx.Cancelled()) on_retry(*last, wait, i + 1, max_retries + 1);
      if (!ctx.Sleep(wait)) return ctx.Err();
      wait =
          wait > std::chrono::nanoseconds::max() / 2 ? std::chrono::nanoseconds::max() : wait * 2;
    }
    Status st = attempt();
    if (st) return {};
    ++i;
    if (!Is(st.error(), ErrorKind::kRetryable)) return st;
    last = std::move(st).error();
  }
  return Fail(std::move(*last));
}

Result<Fetched> HTTPSource::Fetch(const Context& ctx, std::string_view rel_path,
                                  int64_t max_bytes) {
  return FetchWithin(ctx, rel_path, max_bytes, TimeFor(max_bytes, min_fetch_rate, fetch_grace));
}

Result<Fetched> HTTPSource::FetchOptional(const Context& ctx, std::string_view rel_path,
                                          int64_t max_bytes) {
  return FetchWithin(ctx, rel_path, max_bytes,
                     TimeFor(max_bytes, min_optional_rate, optional_grace));
}

Result<Fetched> HTTPSource::FetchWithin(const Context& parent, std::string_view rel_path,
                                        int64_t max_bytes,
                                        std::optional<std::chrono::nanoseconds> time) {
  // Every request, body read and retry wait below watches ctx, so
  // cancelling it at the deadline ends whichever is under way.
  const Context ctx = parent.WithCancel();
  const CancelLater deadline(ctx, time);
  auto got = FetchUntimed(ctx, rel_path, max_bytes);
  if (!got && deadline.fired() && !parent.Cancelled()) {
    const double secs = std::chrono::duration<double>(*time).count();
    return Fail(Error::Retryable(
        Errorf("GET %s: not complete within its deadline of %.1fs", rel_path, secs)));
  }
  return got;
}

Result<Fetched> HTTPSource::FetchUntimed(const Context& ctx, std::string_view rel_path,
                                         int64_t max_bytes) {
  const std::string target = ResolveURL(rel_path);
  // One byte over the limit is enough to know the body is too long.
  const int64_t limit = max_bytes < 0                                      ? 0
                        : max_bytes == std::numeric_limits<int64_t>::max() ? max_bytes
                                                                           : max_bytes + 1;
  Fetched out;
  TRY(Retry(ctx, [&]() -> Status {
    out = Fetched{};
    // The client marks the failures worth another attempt; the rest (an
    // untrusted certificate, a refused redirect) end the retries at once.
    auto resp = client->Get(ctx, target, {"Cache-Control: no-cache"});
    if (!resp) return Fail(RequestError(resp.error()));
    HTTPResponse& r = **resp;
    const int code = r.Code();
    if (code == 404) return {};
    if (TransientStatus(code)) return Fail(Error::Retryable(StatusError(rel_path, r)));
    if (code != 200) return Fail(StatusError(rel_path, r));
    auto data = ReadAtMost(r, limit);
    if (!data) return Fail(Error::Retryable(data.error()));
    if (static_cast<int64_t>(data->size()) > max_bytes) {
      return Fail(Errorf("GET %s: larger than %d bytes", rel_path, max_bytes));
    }
    out.found = true;
    out.data = std::move(*data);
    return {};
  }));
  return out;
}

Status HTTPSource::Download(const Context& ctx, std::string_view rel_path, int64_t size,
                            std::string_view dest_path, const Progress& progress,
                            DownloadTap* tap) {
  const std::string target = ResolveURL(rel_path);
  return Retry(ctx, [&]() -> Status {
    // Each attempt measures the file afresh, so it continues where the
    // previous one stopped.
    TRY_ASSIGN(platform::File f, platform::File::OpenWrite(dest_path));
    TRY_ASSIGN(int64_t have, f.SeekEnd());
    if (have > size) {
      // Longer than the object, so not a prefix of it: start over. A failure
      // here shows in the caller's hash check of the result.
      (void)f.Truncate(0);
      (void)f.Seek(0);
      have = 0;
    }
    if (have == size) {
      if (tap) tap->Continue(have);
      return {};
    }

    // Under a cap, a download waits for its turn before it asks, so that
    // neither its own clock nor the server's runs meanwhile.
    RateLimit::Lane lane;
    if (rate_limit) {
      TRY_ASSIGN(lane, rate_limit->Admit(ctx));
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> headers;
    if (have > 0) headers.push_back(Sprintf("Range: bytes=%d-", have));
    auto resp = client->Get(ctx, target, headers);
    if (!resp) return Fail(RequestError(resp.error()));
    HTTPResponse& r = **resp;
    const int code = r.Code();
    if (code == 206 && have > 0) {
      // The body continues the file. Content-Range is not examined: the
      // caller's hash check catches a server that answered another range.
    } else if (code == 200) {
      if (have > 0) {
        TRY(f.Truncate(0));
        TRY(f.Seek(0));
        have = 0;
      }
    } else if (TransientStatus(code)) {
      return Fail(Error::Retryable(StatusError(rel_path, r)));
    } else if (code == 404) {
      // A store without the file, which another copy of the store may have.
      return Fail(Error(ErrorKind::kNotFound, StatusError(rel_path, r).text()));
    } else {
      return Fail(StatusError(rel_path, r));
    }

    if (tap) tap->Continue(have);
    const int64_t wanted = size - have;
    TimedReader timed(r, rel_path, wanted, min_rate, start,
                      AttemptDeadline(start, wanted, min_rate, rate_grace), rate_limit.get(), ctx);
    CountingReader body(timed, progress);
    auto copied = CopyN(f, body, wanted, tap);
    // What was written stays in the file for the next attempt; a disk
    // with no room left is no reason to ask the store again.
    if (!copied) {
      if (Is(copied.error(), ErrorKind::kDiskFull)) return Fail(copied.error());
      return Fail(Error::Retryable(copied.error()));
    }
    if (have + *copied == size) return flush_downloads ? f.Sync() : Status{};
    return Fail(
        Error::Retryable(Errorf("GET %s: short body (%d of %d)", rel_path, have + *copied, size)));
  });
}

Result<std::shared_ptr<HTTPSource>> NewHTTPSource(std::string_view store,
                                                  const HTTPClientOptions& client_options) {
  std::string text(store);
  if (text.empty() || text.back() != '/') text += '/';
  auto base = ParseURL(text);
  if (!base || (base->scheme != "http" && base->scheme != "https")) {
    return Fail(Errorf("invalid store URL %q", text));
  }
  TRY_ASSIGN(auto client, HTTPClient::New(client_options));
  auto src = std::make_shared<HTTPSource>();
  src->base = std::move(*base);
  src->client = std::move(client);
  return src;
}

}  // namespace kvt
