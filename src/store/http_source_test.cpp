/*
 * Checks HTTPSource over real HTTP exchanges: a test hands scripted replies to an HTTPTestServer,
 * points a source at its URL, makes the call, and then compares the result, the destination file
 * and the requests the server recorded. Most sources come from SourceFor, which keeps the five
 * retries but shrinks the waits, so a test can run through six attempts quickly. Tests of timing
 * set the public limits (backoff, grace, rate, cap) before the first call, since a source is not
 * meant to change once in use. DownloadTest adds a temporary directory whose partial file carries
 * state from one attempt to the next.
 */
#include "store/http_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "store/user_agent.h"
#include "testing/files.h"
#include "testing/http_test_server.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

using std::chrono::milliseconds;
using test::HTTPTestServer;
using test::Reply;
using test::Request;

// A handler that gives the scripted replies in order and repeats the last.
HTTPTestServer::Handler Script(std::vector<Reply> replies) {
  // The position lives behind a shared pointer because the lambda is not mutable and a copied
  // handler must go on from the same place, not from its own.
  auto next = std::make_shared<size_t>(0);
  return [replies = std::move(replies), next](const Request&) {
    // The index stops at the last reply: with two replies, requests 0, 1 and 2 get replies 0, 1
    // and 1. At least one reply is required, since size() - 1 wraps round on an empty vector.
    const Reply r = replies[std::min(*next, replies.size() - 1)];
    ++*next;
    return r;
  };
}

// The line holds the code and the reason phrase together, as in "404 Not Found", so a case can
// also send a phrase of its own or, with "502", none.
Reply StatusReply(std::string line, std::string body = "") {
  Reply r;
  r.status = std::move(line);
  r.body = std::move(body);
  return r;
}

// Redirects are followed inside one client Get, so each hop shows up as a request at the server
// without counting as an attempt of Retry.
Reply RedirectTo(std::string location) {
  Reply r = StatusReply("302 Found");
  r.headers = {"Location: " + std::move(location)};
  return r;
}

// text with every "{url}" replaced by url.
std::string WithURL(std::string text, const std::string& url) {
  // Each search starts again from the beginning, so the loop ends only because url does not itself
  // contain "{url}"; 5 is the length of that mark.
  for (size_t at; (at = text.find("{url}")) != std::string::npos;) text.replace(at, 5, url);
  return text;
}

// The store has the path "/store", to which NewHTTPSource adds a slash, so the store path
// "meta/a.kvtm" is asked for as "/store/meta/a.kvtm". With a first wait of 1 ms, five retries wait
// 1 + 2 + 4 + 8 + 16 = 31 ms in all.
std::shared_ptr<HTTPSource> SourceFor(const HTTPTestServer& server) {
  auto src = NewHTTPSource(server.URL("/store"));
  EXPECT_TRUE(src.has_value()) << src.error().text();
  // retries stay at 5; only the waits shrink.
  (*src)->backoff = milliseconds(1);
  return *src;
}

// No request is made here. "../../x" climbs past the root of "/s/" and stays at "/x". In "a b/%?#"
// the characters that would change the URL's structure are escaped, so "?" and "#" start neither a
// query nor a fragment. For "/s/?token=1" the added slash lands in the query, which ResolveURL
// leaves out along with the fragment.
TEST(NewHTTPSourceTest, AddsTheSlashAndResolvesStorePaths) {
  struct Case {
    const char* store;
    const char* rel;
    const char* want;
  } cases[] = {
      {"http://cdn.example/stable/engine", "root/2.kvtm",
       "http://cdn.example/stable/engine/root/2.kvtm"},
      {"http://cdn.example/stable/engine/", "root/2.kvtm",
       "http://cdn.example/stable/engine/root/2.kvtm"},
      {"HTTPS://cdn.example:8443/s", "objects/ab/cd", "https://cdn.example:8443/s/objects/ab/cd"},
      {"http://cdn.example", "timestamp.kvtm", "http://cdn.example/timestamp.kvtm"},
      {"http://cdn.example/s", "a/../b/./c", "http://cdn.example/s/b/c"},
      {"http://cdn.example/s", "../../x", "http://cdn.example/x"},
      {"http://cdn.example/s", "a b/%?#", "http://cdn.example/s/a%20b/%25%3F%23"},
      {"http://cdn.example/s/?token=1", "a", "http://cdn.example/s/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    auto src = NewHTTPSource(c.store);
    ASSERT_TRUE(src.has_value()) << src.error().text();
    EXPECT_EQ((*src)->ResolveURL(c.rel), c.want);
  }
}

// The slash is added before the text is parsed, so the message quotes it with the slash, and empty
// text is reported as "/". Text that does not parse and text with another scheme give the same
// error.
TEST(NewHTTPSourceTest, RefusesTextThatIsNoHTTPURL) {
  struct Case {
    const char* store;
    const char* want;
  } cases[] = {
      {"ftp://cdn.example/x", "invalid store URL \"ftp://cdn.example/x/\""},
      {"cdn.example/x", "invalid store URL \"cdn.example/x/\""},
      {"file:///srv/store", "invalid store URL \"file:///srv/store/\""},
      {"", "invalid store URL \"/\""},
      {"http://cdn example/", "invalid store URL \"http://cdn example/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    auto src = NewHTTPSource(c.store);
    ASSERT_FALSE(src.has_value());
    EXPECT_EQ(src.error().text(), c.want);
  }
}

// Each row follows one path through FetchUntimed: a 404 is a success with found false, transient
// statuses go round Retry again, and other failures end the call at their first attempt.
TEST(HTTPSourceTest, FetchFollowsTheStatusRules) {
  // Fetch is not told the size of the file, so only the declared length reveals the cut: the read
  // fails, and FetchUntimed marks that failure retryable.
  Reply cut = StatusReply("200 OK", "abc");
  cut.content_length = 10;  // the connection closes after 3 of 10 bytes
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    // ReadAtMost stops at max_bytes + 1. With 5 it holds up to 6 bytes: "12345" gives 5 and
    // passes, "123456" gives 6 and fails, and the 1 MiB body is given up after the same 6 bytes.
    int64_t max_bytes;
    bool found;
    std::string data;
    std::string error;  // empty: success; "{url}" stands for the URL asked for
    // Looked at only in rows that expect an error; rows that succeed just carry false.
    bool retryable;
    // A failure that lasts takes 6 requests, the first and five retries. The redirect loop takes
    // 11, the first and ten followed hops, and not a multiple of that, because the loop is not
    // retried.
    size_t requests;
  } cases[] = {
      // clang-format off
      {"200", {StatusReply("200 OK", "hello")}, 100,
       true, "hello", "", false, 1},
      {"404 is not found", {StatusReply("404 Not Found", "no")}, 100,
       false, "", "", false, 1},
      {"403 fails at once", {StatusReply("403 Forbidden")}, 100,
       false, "", "GET meta/a.kvtm: 403 Forbidden", false, 1},
      {"the server's own phrase", {StatusReply("410 Long Gone")}, 100,
       false, "", "GET meta/a.kvtm: 410 Long Gone", false, 1},
      {"503 every time", {StatusReply("503 Service Unavailable")}, 100,
       false, "", "GET meta/a.kvtm: 503 Service Unavailable", true, 6},
      {"no reason phrase gets the standard one", {StatusReply("502")}, 100,
       false, "", "GET meta/a.kvtm: 502 Bad Gateway", true, 6},
      {"408 retried", {StatusReply("408 Request Timeout"), StatusReply("200 OK", "x")}, 100,
       true, "x", "", false, 2},
      {"429 retried", {StatusReply("429 Too Many Requests"), StatusReply("200 OK", "x")}, 100,
       true, "x", "", false, 2},
      {"500 twice", {StatusReply("500 Internal Server Error"), StatusReply("500 Internal Server Error"),
                     StatusReply("200 OK", "x")}, 100,
       true, "x", "", false, 3},
      {"a body cut short is retried", {cut, StatusReply("200 OK", "abcdefghij")}, 100,
       true, "abcdefghij", "", false, 2},
      {"redirect followed", {RedirectTo("/store/moved"), StatusReply("200 OK", "moved")}, 100,
       true, "moved", "", false, 2},
      // Redirects that no attempt can follow fail at the first.
      {"redirect to a file", {RedirectTo("file:///etc/passwd")}, 100,
       false, "", "GET {url}: redirect to a file:// URL refused", false, 1},
      {"redirect to ftp", {RedirectTo("ftp://127.0.0.1/store/meta/a.kvtm")}, 100,
       false, "", "GET {url}: redirect to a ftp:// URL refused", false, 1},
      {"redirect loop", {RedirectTo("/store/meta/a.kvtm")}, 100,
       false, "", "GET {url}: too many redirects (more than 10)", false, 11},
      {"exactly max_bytes", {StatusReply("200 OK", "12345")}, 5,
       true, "12345", "", false, 1},
      {"one byte more", {StatusReply("200 OK", "123456")}, 5,
       false, "", "GET meta/a.kvtm: larger than 5 bytes", false, 1},
      {"far more", {StatusReply("200 OK", std::string(1 << 20, 'x'))}, 5,
       false, "", "GET meta/a.kvtm: larger than 5 bytes", false, 1},
      // clang-format on
  };
  // Each case has a server of its own, so the request count and the position in the script start
  // from zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPTestServer server(Script(c.replies));
    ASSERT_NE(server.Port(), 0);
    auto src = SourceFor(server);
    auto got = src->Fetch(Context(), "meta/a.kvtm", c.max_bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->found, c.found);
      EXPECT_EQ(got->data, c.data);
    } else {
      ASSERT_FALSE(got.has_value());
      // Status failures name the store path, but a refused redirect is reported by the client,
      // which knows just the full URL. The port differs from server to server, so that URL is
      // filled in here.
      EXPECT_EQ(got.error().text(), WithURL(c.error, server.URL("/store/meta/a.kvtm")));
      EXPECT_EQ(Is(got.error(), ErrorKind::kRetryable), c.retryable);
    }
    const auto reqs = server.Requests();
    EXPECT_EQ(reqs.size(), c.requests);
    // Only the first target is compared, since a followed redirect goes on to another path.
    EXPECT_EQ(reqs.front().target, "/store/meta/a.kvtm");
    for (const auto& r : reqs) EXPECT_EQ(r.Header("cache-control"), "no-cache");
  }
}

TEST(HTTPSourceTest, RetryWaitsDoubleBetweenAttempts) {
  HTTPTestServer server(Script({StatusReply("503 Service Unavailable")}));
  ASSERT_NE(server.Port(), 0);
  auto src = SourceFor(server);
  src->backoff = milliseconds(8);
  // Whoever watches is told before each wait, not only at the end.
  std::vector<std::string> told;
  // Retry calls the notice on the thread that called Fetch, so told needs no lock. The attempt
  // number is that of the attempt to come, which is why the first notice says 2/6 and there is
  // none for 1/6.
  src->on_retry = [&](const Error& failure, std::chrono::nanoseconds wait, int attempt, int attempts) {
    told.push_back(std::to_string(std::chrono::duration_cast<milliseconds>(wait).count()) + "ms " +
                   std::to_string(attempt) + "/" + std::to_string(attempts) + " " + failure.text());
  };
  auto got = src->Fetch(Context(), "timestamp.kvtm", 100);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "GET timestamp.kvtm: 503 Service Unavailable");
  const std::string failure = " GET timestamp.kvtm: 503 Service Unavailable";
  EXPECT_EQ(told, (std::vector<std::string>{"8ms 2/6" + failure, "16ms 3/6" + failure, "32ms 4/6" + failure,
                                            "64ms 5/6" + failure, "128ms 6/6" + failure}));
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  // Lower bounds only, which a slow machine cannot break: each request
  // follows the previous one by at least the wait before it (8, 16, 32, 64
  // and 128 ms).
  auto wait = milliseconds(8);
  for (size_t i = 1; i < reqs.size(); ++i, wait *= 2) {
    SCOPED_TRACE(i);
    EXPECT_GE(reqs[i].received - reqs[i - 1].received, wait);
  }
}

// A body that trickles in keeps clear of the stall limit, and retries of a
// failing server go on for the sum of their waits; a Fetch's deadline ends
// either. FetchOptional keeps to its own, shorter one.
TEST(HTTPSourceTest, FetchFailsAtItsDeadline) {
  Reply drip = StatusReply("200 OK", std::string(500, 'x'));
  drip.trickle = milliseconds(20);  // 10 s for the body, far past the deadline
  struct Case {
    const char* name;
    Reply reply;
    bool optional;
  } cases[] = {
      {"a body a byte at a time", drip, false},
      {"retries with long waits between them", StatusReply("503 Service Unavailable"), false},
      {"an optional file a byte at a time", drip, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPTestServer server(Script({c.reply}));
    ASSERT_NE(server.Port(), 0);
    auto src = SourceFor(server);
    // In the 503 case the first wait alone outlasts the deadline. Cancelling the context ends that
    // sleep, Retry returns the context's error, and FetchWithin replaces it with the deadline's
    // text because the caller's own context was not cancelled.
    src->backoff = std::chrono::seconds(10);
    // The deadline that applies is 0.3 s; the other would outlast the test.
    const std::chrono::nanoseconds short_time = milliseconds(300), long_time = std::chrono::hours(1);
    src->fetch_grace = c.optional ? long_time : short_time;
    src->optional_grace = c.optional ? short_time : long_time;
    // At 2^30 bytes per second the limit of 1000 bytes adds about a microsecond, so the deadline
    // is the grace alone and prints as 0.3s.
    src->min_fetch_rate = src->min_optional_rate = 1 << 30;
    auto got = c.optional ? src->FetchOptional(Context(), "patches/index/2.json", 1000)
                          : src->Fetch(Context(), "timestamp.kvtm", 1000);
    ASSERT_FALSE(got.has_value());
    // The deadline works by cancelling a context, yet the caller must see a retryable failure and
    // not kCancelled, which is kept for a run that was stopped.
    EXPECT_TRUE(Is(got.error(), ErrorKind::kRetryable));
    EXPECT_EQ(got.error().text(),
              std::string("GET ") + (c.optional ? "patches/index/2.json" : "timestamp.kvtm") +
                  ": not complete within its deadline of 0.3s");
  }
}

// The deadline covers the wait for the answer too, not only its body.
TEST(HTTPSourceTest, FetchFailsAtItsDeadlineOnASilentServer) {
  Reply silent;
  silent.silent = true;
  HTTPTestServer server(Script({silent}));
  ASSERT_NE(server.Port(), 0);
  auto src = SourceFor(server);
  // The calling thread is blocked inside the client's Get at this point, so it cannot look at a
  // clock itself; the thread of CancelLater ends the wait.
  src->fetch_grace = milliseconds(300);
  src->min_fetch_rate = 1 << 30;
  auto got = src->Fetch(Context(), "timestamp.kvtm", 1000);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "GET timestamp.kvtm: not complete within its deadline of 0.3s");
}

// GoogleTest builds a new fixture for each test, so each starts with a directory of its own.
// Within one test Dest() is always the same path, and a case that needs a fresh start must remove
// the file.
class DownloadTest : public ::testing::Test {
 protected:
  std::string Dest() const { return dir_.Path("object.part"); }
  void Put(const std::string& data) const { test::WriteAll(Dest(), data); }
  std::optional<std::string> Read() const { return test::TryReadAll(Dest()); }

  test::TempDir dir_{"store"};
};

// Records what Download reports, from any thread.
struct ProgressLog {
  // Guards calls, which a callback may extend from another thread while a download runs.
  std::mutex mu;
  std::vector<int64_t> calls;
  // The callback holds a pointer to this log, so the log must outlive the download it is passed
  // to.
  Progress Callback() {
    return [this](int64_t n) {
      std::lock_guard lock(mu);
      calls.push_back(n);
    };
  }
  // The sum counts bytes received over all attempts, not the length of the file: bytes that a
  // restart throws away stay counted.
  int64_t Sum() {
    std::lock_guard lock(mu);
    int64_t s = 0;
    for (int64_t n : calls) s += n;
    return s;
  }
};

TEST_F(DownloadTest, ResumesAndFollowsTheStatusRules) {
  const std::string obj = "0123456789";
  // Declares 10 bytes but brings 3, so the read fails partway. A reply without that declaration
  // ends normally and is caught by the "short body" check instead; both must resume from what was
  // written.
  Reply cut = StatusReply("200 OK", "012");
  cut.content_length = 10;
  struct Case {
    const char* name;
    // Without a value the destination does not exist before the call, which differs from an empty
    // file only until Download opens it.
    std::optional<std::string> have;  // the destination before the call
    int64_t size;
    std::vector<Reply> replies;
    // Checked after failures too, because the partial file is what a later run resumes. Where
    // there was no file, a refused request still leaves an empty one, since the destination is
    // opened before the request is sent.
    std::string want;   // the destination after the call
    std::string error;  // empty: success; "{url}" stands for the URL asked for
    bool retryable;
    // An empty string stands for a request without a Range header, and an empty list for no
    // request at all.
    std::vector<std::string> ranges;  // the Range header of each request
    // Bytes already on disk before the call are not reported: a 206 after "0123" reports 6, a 200
    // that restarts the file reports 10. In "short body every time" each of the 6 attempts gets a
    // 200 with 3 bytes and truncates the file first, so 18 bytes are reported while the file ends
    // with 3.
    int64_t progress;
  } cases[] = {
      // clang-format off
      {"fresh", std::nullopt, 10, {StatusReply("200 OK", obj)},
       obj, "", false, {""}, 10},
      {"complete file makes no request", "abcdefghij", 10, {},
       "abcdefghij", "", false, {}, 0},
      {"size 0 leaves an empty file", std::nullopt, 0, {},
       "", "", false, {}, 0},
      {"longer file starts over", "0123456789XYZ", 10, {StatusReply("200 OK", obj)},
       obj, "", false, {""}, 10},
      {"206 appends", "0123", 10, {StatusReply("206 Partial Content", "456789")},
       obj, "", false, {"bytes=4-"}, 6},
      {"200 to a range restarts", "0123", 10, {StatusReply("200 OK", obj)},
       obj, "", false, {"bytes=4-"}, 10},
      {"206 without a range is refused", std::nullopt, 10, {StatusReply("206 Partial Content", obj)},
       "", "GET objects/ab/cdef: 206 Partial Content", false, {""}, 0},
      {"416 keeps the partial file", "0123", 10, {StatusReply("416 Range Not Satisfiable")},
       "0123", "GET objects/ab/cdef: 416 Range Not Satisfiable", false, {"bytes=4-"}, 0},
      {"403 at once", std::nullopt, 10, {StatusReply("403 Forbidden")},
       "", "GET objects/ab/cdef: 403 Forbidden", false, {""}, 0},
      {"503 then 206", "0123", 10,
       {StatusReply("503 Service Unavailable"), StatusReply("206 Partial Content", "456789")},
       obj, "", false, {"bytes=4-", "bytes=4-"}, 6},
      {"short body resumes from the new length", std::nullopt, 10,
       {StatusReply("200 OK", "0123"), StatusReply("206 Partial Content", "456789")},
       obj, "", false, {"", "bytes=4-"}, 10},
      {"cut body resumes from the new length", std::nullopt, 10,
       {cut, StatusReply("206 Partial Content", "3456789")},
       obj, "", false, {"", "bytes=3-"}, 10},
      {"longer body is cut at size", std::nullopt, 10, {StatusReply("200 OK", obj + "EXTRA")},
       obj, "", false, {""}, 10},
      {"short body every time", std::nullopt, 10, {StatusReply("200 OK", "012")},
       "012", "GET objects/ab/cdef: short body (3 of 10)", true,
       {"", "bytes=3-", "bytes=3-", "bytes=3-", "bytes=3-", "bytes=3-"}, 18},
      {"redirect to a file fails at once", "0123", 10, {RedirectTo("file:///etc/passwd")},
       "0123", "GET {url}: redirect to a file:// URL refused", false, {"bytes=4-"}, 0},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so a file left by the previous case would be resumed or taken as
    // complete. Removing a file that does not exist is no error.
    std::filesystem::remove(Dest());
    if (c.have) Put(*c.have);
    // Script needs at least one reply. These rows expect no request, so a stray one is answered
    // with a 500 and shows up in the list of ranges.
    HTTPTestServer server(c.replies.empty() ? Script({StatusReply("500 Unexpected")})
                                            : Script(c.replies));
    ASSERT_NE(server.Port(), 0);
    auto src = SourceFor(server);
    ProgressLog progress;
    const Status st =
        src->Download(Context(), "objects/ab/cdef", c.size, Dest(), progress.Callback());
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), WithURL(c.error, server.URL("/store/objects/ab/cdef")));
      EXPECT_EQ(Is(st.error(), ErrorKind::kRetryable), c.retryable);
    }
    EXPECT_EQ(Read(), c.want);
    std::vector<std::string> ranges;
    for (const auto& r : server.Requests()) {
      EXPECT_EQ(r.target, "/store/objects/ab/cdef");
      // Only Fetch asks caches to stand aside; the one header Download adds is Range.
      EXPECT_FALSE(r.Has("cache-control"));
      ranges.push_back(r.Header("range"));
    }
    // Comparing the whole list checks the number of attempts as well as where each resumed.
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(progress.Sum(), c.progress);
    EXPECT_THAT(progress.calls, ::testing::Each(::testing::Gt(0)));
  }
}

// The contexts used by the reply hooks are declared before the servers, because the hooks hold
// references to them and run while a server is answering.
TEST_F(DownloadTest, CancellationEndsWaitsAndStalledTransfers) {
  // Waits of an hour: only cancellation can end these calls.
  Context fetch_ctx;
  Reply then_cancel = StatusReply("503 Service Unavailable");
  then_cancel.after_close = [&] { fetch_ctx.Cancel(); };
  Context silent_ctx;
  Reply silent;
  silent.silent = true;
  silent.before_send = [&] { silent_ctx.Cancel(); };
  Reply stalled = StatusReply("200 OK", "0123");
  stalled.content_length = 10;
  stalled.stall = true;

  {
    SCOPED_TRACE("during a backoff wait");
    HTTPTestServer server(Script({then_cancel}));
    auto src = SourceFor(server);
    src->backoff = std::chrono::hours(1);
    auto got = src->Fetch(fetch_ctx, "timestamp.kvtm", 100);
    ASSERT_FALSE(got.has_value());
    // FetchWithin passes this error through as it is: its deadline did not fire, and a cancelled
    // parent would rule out the deadline's text anyway.
    EXPECT_TRUE(Is(got.error(), ErrorKind::kCancelled));
    EXPECT_EQ(got.error().text(), "operation cancelled");
    // One request shows that the cancelled wait was not followed by another attempt.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  {
    SCOPED_TRACE("while waiting for an answer");
    HTTPTestServer server(Script({silent}));
    auto src = SourceFor(server);
    src->backoff = std::chrono::hours(1);
    auto got = src->Fetch(silent_ctx, "timestamp.kvtm", 100);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrorKind::kCancelled));
    EXPECT_EQ(server.Requests().size(), 1u);
  }
  {
    SCOPED_TRACE("during a stalled body");
    HTTPTestServer server(Script({stalled}));
    auto src = SourceFor(server);
    src->backoff = std::chrono::hours(1);
    Context ctx;
    // Cancelling from the progress callback stops the transfer once its first bytes are in.
    // Download marks the failed copy retryable, but Retry then finds the context cancelled as it
    // starts to wait and returns kCancelled instead.
    const Status st =
        src->Download(ctx, "objects/ab/cdef", 10, Dest(), [&](int64_t) { ctx.Cancel(); });
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrorKind::kCancelled));
    // The bytes that arrived stay for the next run to resume.
    EXPECT_EQ(Read(), "0123");
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

// A body that stops moving ends by the client's stall limit (shortened
// here from its 60 s), and the next attempt resumes where it stopped.
TEST_F(DownloadTest, StalledBodyEndsByTheStallLimitAndResumes) {
  Reply stalled = StatusReply("200 OK", "0123");
  stalled.content_length = 10;
  stalled.stall = true;
  HTTPTestServer server(Script({stalled, StatusReply("206 Partial Content", "456789")}));
  auto src = SourceFor(server);
  // SourceFor makes its client with default options, so a client with the shorter stall limit
  // takes its place before the first request. The attempt's own limit, at least 60 s, stays out of
  // the way.
  auto client = HTTPClient::New({.stall = std::chrono::seconds(1)});
  ASSERT_TRUE(client.has_value()) << client.error().text();
  src->client = *client;
  const Status st = src->Download(Context(), "objects/ab/cdef", 10, Dest(), nullptr);
  EXPECT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(Read(), "0123456789");
  std::vector<std::string> ranges;
  for (const auto& r : server.Requests()) ranges.push_back(r.Header("range"));
  // The four bytes of the stalled attempt were written before it failed, so the second request
  // starts at offset 4.
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=4-"}));
}

// A body that keeps moving a byte at a time never trips the stall limit;
// the attempt's own time limit ends it, and the next attempt resumes.
TEST_F(DownloadTest, TricklingBodyEndsByTheRateLimitAndResumes) {
  std::string obj;
  for (int i = 0; i < 10; ++i) obj += "0123456789";
  HTTPTestServer server([&](const Request& req) {
    const std::string range = req.Header("range");
    // Skips the six characters of "bytes=", and stoul stops at the dash: "bytes=61-" gives 61.
    const size_t from = range.empty() ? 0 : std::stoul(range.substr(6));
    // Only an answer from offset 0 trickles; a resumed one comes at full speed, so the second
    // attempt can finish.
    Reply r = StatusReply(from == 0 ? "200 OK" : "206 Partial Content", obj.substr(from));
    // 50 bytes/s at most: two seconds for the object, over its limit.
    if (from == 0) r.trickle = milliseconds(20);
    return r;
  });
  auto src = SourceFor(server);
  // The object gets 0.2 s + 100 bytes at 100 bytes/s.
  src->min_rate = 100;
  // That makes 1.2 s, in which about 60 bytes arrive at 20 ms each. The second attempt then has
  // some 40 bytes left and gets a new limit of about 0.6 s.
  src->rate_grace = milliseconds(200);
  std::vector<std::string> failures;
  src->on_retry = [&](const Error& failure, std::chrono::nanoseconds, int, int) {
    failures.push_back(failure.text());
  };
  const Status st = src->Download(Context(), "objects/ab/cdef", 100, Dest(), nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(Read(), obj);
  // "... too slow: 61 of 100 bytes in 1.2s, ..."; the figures vary with the
  // machine's pace.
  using ::testing::AllOf;
  using ::testing::HasSubstr;
  // One matcher means exactly one failed attempt. The count must not be 0, or the attempt would
  // have kept nothing to resume from.
  EXPECT_THAT(failures,
              ::testing::ElementsAre(AllOf(::testing::StartsWith("GET objects/ab/cdef: too slow: "),
                                           HasSubstr(" of 100 bytes in "),
                                           ::testing::Not(HasSubstr("too slow: 0 of")),
                                           ::testing::EndsWith("s, below 100 bytes/s"))));
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Where the first attempt stopped depends on timing, so the test asks only for a resume from
  // some offset other than 0.
  EXPECT_THAT(reqs[1].Header("range"), AllOf(::testing::StartsWith("bytes="),
                                             ::testing::Not(::testing::StartsWith("bytes=0"))));
}

// Under a cap a download takes as long as the cap says, here far longer than
// its own limit would let a line take (50 ms plus 200 KiB at 1 MiB/s, about
// 0.25 s, against 1 s at 200 KiB/s): the time it waits for the cap is not
// held against it, so its one attempt goes through.
TEST_F(DownloadTest, WaitingForTheCapIsNotSlowness) {
  std::string obj(200 * 1024, '\0');
  // The pattern repeats every 251 bytes, which is prime, so a block of a power-of-two size written
  // at the wrong place does not match by chance.
  for (size_t i = 0; i < obj.size(); ++i) obj[i] = static_cast<char>(i * 7919 % 251);
  HTTPTestServer server(Script({StatusReply("200 OK", obj)}));
  auto src = SourceFor(server);
  // With no retry to hide behind, a single "too slow" failure would be the result of the call.
  src->retries = 0;
  src->min_rate = 1 << 20;
  src->rate_grace = milliseconds(50);
  src->rate_limit = std::make_shared<RateLimit>(200 * 1024);
  ProgressLog log;
  const Status st = src->Download(Context(), "objects/ab/cdef", static_cast<int64_t>(obj.size()),
                                  Dest(), log.Callback());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // Compared as a truth value so that a mismatch does not print 200 KiB of binary data.
  EXPECT_TRUE(Read() == obj);
  EXPECT_EQ(log.Sum(), static_cast<int64_t>(obj.size()));
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A cap of one lane lets one download at a time send its request: while the
// server holds back the first answer, the other downloads wait for their
// turn instead of asking.
TEST_F(DownloadTest, OnlyTheCapsLanesDownloadAtOnce) {
  // Atomic because the handler and its hook run on the server's side while the test's own threads
  // are at work.
  std::atomic<int> answered = 0;
  std::atomic<size_t> asked_meanwhile = 0;
  // The handler needs the server it is being passed to, so it goes through a pointer that is set
  // right after construction, before a request can come.
  const HTTPTestServer* self = nullptr;
  HTTPTestServer server([&](const Request&) {
    Reply r = StatusReply("200 OK", std::string(1000, 'x'));
    // The increment yields the old value, so just the first request to arrive is held back.
    if (answered++ == 0) {
      r.before_send = [&] {
        std::this_thread::sleep_for(milliseconds(200));
        // The request being answered is itself on the list, hence the 1 taken off. The other three
        // workers have 200 ms to send theirs if the lane does not hold them.
        asked_meanwhile = self->Requests().size() - 1;
      };
    }
    return r;
  });
  self = &server;
  auto src = SourceFor(server);
  src->rate_limit = std::make_shared<RateLimit>(kLaneRate);
  ASSERT_EQ(src->rate_limit->lanes(), 1);
  EXPECT_EQ(src->DownloadsAtOnce(), 1);
  std::vector<std::thread> workers;
  // Each worker writes only its own element, so no lock is needed; the results are read after the
  // joins.
  std::vector<Status> results(4);
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads are running.
    workers.emplace_back([&, i] {
      results[i] = src->Download(Context(), "objects/ab/" + std::to_string(i), 1000,
                                 dir_.Path(std::to_string(i) + ".part"), nullptr);
    });
  }
  for (auto& w : workers) w.join();
  for (const Status& st : results) EXPECT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(asked_meanwhile, 0u);
  EXPECT_EQ(server.Requests().size(), 4u);

  // Without a cap the store keeps its usual number in flight.
  src->rate_limit = nullptr;
  // The client's answers from this server do not come multiplexed, so the lower HTTP/1.1 figure
  // applies.
  EXPECT_EQ(src->DownloadsAtOnce(), kDownloadsAtOnceHTTP1);
  // Three lanes are fewer than the 8 of HTTP/1.1, so the cap decides: min(8, 3) = 3.
  src->rate_limit = std::make_shared<RateLimit>(3 * kLaneRate);
  EXPECT_EQ(src->DownloadsAtOnce(), 3);
}

TEST(HTTPSourceTest, NoAnswerIsRetriedWithTheTransportsText) {
  std::string url;
  {
    // The server lives only to the end of this block. What remains is a URL whose port has nobody
    // listening, so connecting fails.
    HTTPTestServer gone(Script({StatusReply("200 OK")}));
    url = gone.URL("/store");
  }
  auto src = NewHTTPSource(url);
  ASSERT_TRUE(src.has_value());
  (*src)->backoff = milliseconds(1);
  (*src)->retries = 1;
  auto got = (*src)->Fetch(Context(), "timestamp.kvtm", 100);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrorKind::kRetryable));
  // The rest of the text comes from the platform's transport and varies, so only the address is
  // looked for.
  EXPECT_THAT(got.error().text(), ::testing::HasSubstr("127.0.0.1"));
}

// A proxy that wants credentials: its 407 is no answer of the store, so the
// text names the proxy. No attempt is repeated (at most one more request
// answers the challenge, where the transport can), whatever it asks for.
// The requests that reached the proxy, or nothing when the client failed.
std::optional<std::vector<Request>> ExpectProxyNamed(const std::string& store,
                                                     const std::string& challenge) {
  Reply refused = StatusReply("407 Proxy Authentication Required", "no");
  refused.headers = {"Proxy-Authenticate: " + challenge};
  HTTPTestServer proxy(Script({refused}));
  EXPECT_NE(proxy.Port(), 0);
  auto src = NewHTTPSource(store);
  auto client = HTTPClient::New({.proxy = "127.0.0.1:" + std::to_string(proxy.Port())});
  // GoogleTest's ASSERT macros work only in functions that return void, so this one records a
  // failure and returns nothing; callers must check the result before using it.
  if (!src || !client) {
    ADD_FAILURE() << (client ? src.error().text() : client.error().text());
    return std::nullopt;
  }
  (*src)->backoff = milliseconds(1);
  (*src)->client = *client;
  auto got = (*src)->Fetch(Context(), "meta/a.kvtm", 100);
  if (got.has_value()) {
    ADD_FAILURE() << "fetched through a proxy that refused";
    return std::nullopt;
  }
  // A 407 is neither 200 nor transient, so FetchUntimed fails at once with the store path and the
  // answer's status text, and it is that text which adds the proxy's address.
  EXPECT_THAT(got.error().text(),
              ::testing::StartsWith("GET meta/a.kvtm: 407 Proxy Authentication Required from proxy "
                                    "127.0.0.1:" +
                                    std::to_string(proxy.Port())));
  EXPECT_FALSE(Is(got.error(), ErrorKind::kRetryable));
  std::vector<Request> reqs = proxy.Requests();
  EXPECT_GE(reqs.size(), 1u);
  EXPECT_LE(reqs.size(), 2u);
  return reqs;
}

TEST(HTTPSourceTest, AProxyThatWantsCredentialsIsNamed) {
  for (const std::string challenge : {"Negotiate", "NTLM", "Basic realm=\"corp\""}) {
    SCOPED_TRACE(challenge);
    // The .invalid domain is reserved and never resolves, so an answer can only have come from the
    // proxy.
    const auto reqs = ExpectProxyNamed("http://store.invalid/store", challenge);
    // The helper has already recorded the failure; this only avoids reading from an empty result.
    if (!reqs || reqs->empty()) continue;
    // Plain requests reach a proxy as absolute URLs (some with the port).
    EXPECT_THAT(reqs->front().target, ::testing::StartsWith("http://store.invalid"));
    EXPECT_THAT(reqs->front().target, ::testing::EndsWith("/store/meta/a.kvtm"));
  }
}

// For an https store the client first asks the proxy for a tunnel by host and port, 443 being the
// default. The refusal comes before the real request is sent, so the store path does not appear in
// the target.
TEST(HTTPSourceTest, AProxyThatRefusesATunnelIsNamed) {
  const auto reqs = ExpectProxyNamed("https://store.invalid/store", "Negotiate");
  if (!reqs || reqs->empty()) return;
  EXPECT_EQ(reqs->front().method, "CONNECT");
  EXPECT_EQ(reqs->front().target, "store.invalid:443");
}

TEST_F(DownloadTest, EveryRequestCarriesTheClientsUserAgent) {
  struct Case {
    const char* name;
    std::string agent;
    bool sent;
  } cases[] = {
      {"the bootstrapper's", UserAgent(kBootstrapAgentName), true},
      {"none by default", "", false},
  };
  // Makes sure the first row carries a real agent string; if it were empty, both rows would test
  // the same thing.
  ASSERT_TRUE(UserAgent(kBootstrapAgentName).starts_with("kelvanto-bootstrap/"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A partial download, so that the agent goes with a range request too.
    Put("0123");
    // Answers by the request and not by a script: the Fetch sends no range and gets a 200, the
    // Download resumes "0123" and gets the last six bytes.
    HTTPTestServer server([](const Request& req) {
      return req.Has("range") ? StatusReply("206 Partial Content", "456789")
                              : StatusReply("200 OK", "0123456789");
    });
    auto src = NewHTTPSource(server.URL("/store"), {.user_agent = c.agent});
    ASSERT_TRUE(src.has_value()) << src.error().text();
    ASSERT_TRUE((*src)->Fetch(Context(), "timestamp.kvtm", 100).has_value());
    const Status st = (*src)->Download(Context(), "objects/ab/cdef", 10, Dest(), nullptr);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("range"), "bytes=4-");
    EXPECT_EQ(Read(), "0123456789");
    for (const Request& r : requests) {
      EXPECT_EQ(r.Has("user-agent"), c.sent) << r.target;
      // A missing header reads as an empty string, so this holds for the row without an agent too;
      // the check before it tells a missing header from an empty one.
      EXPECT_EQ(r.Header("user-agent"), c.agent) << r.target;
    }
  }
}

TEST(HTTPSourceTest, RefusesAUserAgentThatWouldAddHeaderLines) {
  // The length is given for the text with a NUL, because a plain literal would end at that
  // character and leave just "a".
  for (const std::string& agent :
       {std::string("a\r\nX-Evil: 1"), std::string("a\0b", 3), std::string("a\nb")}) {
    // The client is built inside NewHTTPSource and turns the agent down there, so nothing is sent
    // to this address.
    auto src = NewHTTPSource("http://127.0.0.1:1/store", {.user_agent = agent});
    ASSERT_FALSE(src.has_value());
    EXPECT_TRUE(src.error().text().starts_with("http client: invalid User-Agent "))
        << src.error().text();
  }
}

}  // namespace
}  // namespace kvt
