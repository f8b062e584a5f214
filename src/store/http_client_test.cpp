// The client as the network sees it: what each hop of a redirect carries,
// and how a body that ends early reads. Runs against libcurl on Linux and
// WinHTTP on Windows (under wine), with the same loopback server.
#include "store/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "testing/http_test_server.h"

namespace kvt {
namespace {

using test::HTTPTestServer;
using test::Reply;
using test::Request;

Reply Answer(std::string status, std::string body = "", std::vector<std::string> headers = {}) {
  Reply r;
  r.status = std::move(status);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Reads the whole body, or fails with the first read failure.
Result<std::string> ReadBody(HTTPResponse& resp) {
  std::string out;
  char buf[4];  // small, so that a body arrives in several reads
  for (;;) {
    TRY_ASSIGN(const size_t n, resp.Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

std::shared_ptr<HTTPClient> NewClient() {
  auto client = HTTPClient::New();
  EXPECT_TRUE(client.has_value()) << client.error().text();
  return client ? *client : nullptr;
}

TEST(HTTPClientTest, RedirectsCarryOnlyWhatTheirTargetMayGet) {
  constexpr const char* kBody = R"({"password":"p4ss"})";
  struct Case {
    const char* name;
    bool post;
    int code;
    bool to_other;  // the redirect leads to the other server
    // The request the redirect's target receives; none when refused.
    std::optional<std::string> want_method;
    std::string want_body;
    bool want_authorization;
    std::string want_error;  // with {first} and {other} for the two origins
  } cases[] = {
      // clang-format off
      {"POST after 307 in the origin", true, 307, false, "POST", kBody, true, ""},
      {"POST after 308 in the origin", true, 308, false, "POST", kBody, true, ""},
      {"POST after 303 in the origin", true, 303, false, "GET", "", true, ""},
      {"POST after 307 to another origin", true, 307, true, std::nullopt, "", false,
       "POST {first}/login: redirect from {first} to {other} refused: the request goes only "
       "to the origin it was sent to"},
      {"POST after 303 to another origin", true, 303, true, std::nullopt, "", false,
       "POST {first}/login: redirect from {first} to {other} refused: the request goes only "
       "to the origin it was sent to"},
      {"GET in the origin", false, 302, false, "GET", "", true, ""},
      {"GET to another origin", false, 302, true, "GET", "", false, ""},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPTestServer other([](const Request&) { return Answer("200 OK", "other"); });
    const std::string target = c.to_other ? other.URL("/next") : "/next";
    HTTPTestServer first([&](const Request& req) {
      if (req.target == "/next") return Answer("200 OK", "first");
      return Answer(std::to_string(c.code) + " Moved", "", {"Location: " + target});
    });
    ASSERT_NE(first.Port(), 0);
    ASSERT_NE(other.Port(), 0);
    auto client = NewClient();
    ASSERT_TRUE(client);
    const std::vector<std::string> headers{"Content-Type: application/json",
                                           "Authorization: Bearer sess-1"};
    auto resp = c.post ? client->Post(Context(), first.URL("/login"), headers, kBody)
                       : client->Get(Context(), first.URL("/login"), headers);

    const std::vector<Request> at_first = first.Requests();
    const std::vector<Request> at_other = other.Requests();
    ASSERT_FALSE(at_first.empty());
    EXPECT_EQ(at_first[0].method, c.post ? "POST" : "GET");
    if (!c.want_method) {
      ASSERT_FALSE(resp.has_value());
      std::string want = c.want_error;
      for (const auto& [name, url] : {std::pair{"{first}", first.URL("")},
                                      std::pair{"{other}", other.URL("")}}) {
        for (size_t at; (at = want.find(name)) != std::string::npos;) {
          want.replace(at, std::string_view(name).size(), url);
        }
      }
      EXPECT_EQ(resp.error().text(), want);
      EXPECT_FALSE(Is(resp.error(), ErrorKind::kRetryable));
      EXPECT_EQ(at_first.size(), 1u);
      EXPECT_TRUE(at_other.empty());
      continue;
    }
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ((*resp)->Code(), 200);
    const auto body = ReadBody(**resp);
    ASSERT_TRUE(body.has_value()) << body.error().text();
    EXPECT_EQ(*body, c.to_other ? "other" : "first");
    const std::vector<Request>& at_target = c.to_other ? at_other : at_first;
    ASSERT_EQ(at_target.size(), c.to_other ? 1u : 2u);
    const Request& next = at_target.back();
    EXPECT_EQ(next.target, "/next");
    EXPECT_EQ(next.method, *c.want_method);
    EXPECT_EQ(next.body, c.want_body);
    EXPECT_EQ(next.Has("authorization"), c.want_authorization);
  }
}

Reply BodyReply(std::string body, long long length, bool chunked) {
  Reply r = Answer("200 OK", std::move(body));
  r.content_length = length;
  r.chunked = chunked;
  return r;
}

// Gets url and reads its body to the end.
Result<std::string> GetBody(const std::string& url) {
  TRY_ASSIGN(auto client, HTTPClient::New());
  TRY_ASSIGN(auto resp, client->Get(Context(), url, {}));
  return ReadBody(*resp);
}

// A connection that drops before the body's end must not pass for its end:
// the caller would take a part for the whole (and a signed file cut short
// fails its checks as a bad file instead of being fetched again).
TEST(HTTPClientTest, ABodyCutShortFailsAsRetryable) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> want;  // the whole body; none when cut
  } cases[] = {
      {"whole, with its length", BodyReply("0123456789", -1, false), "0123456789"},
      {"whole, chunked", BodyReply("0123456789", -1, true), "0123456789"},
      {"empty", BodyReply("", -1, false), ""},
      {"shorter than its length", BodyReply("0123", 10, false), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPTestServer server([&](const Request&) { return c.reply; });
    ASSERT_NE(server.Port(), 0);
    const auto body = GetBody(server.URL("/object"));
    if (c.want) {
      ASSERT_TRUE(body.has_value()) << body.error().text();
      EXPECT_EQ(*body, *c.want);
    } else {
      ASSERT_FALSE(body.has_value()) << "read " << body->size() << " bytes as the whole body";
      EXPECT_TRUE(Is(body.error(), ErrorKind::kRetryable)) << body.error().text();
    }
  }
}

// A chunked body has no length to count against: only its last chunk ends
// it.
TEST(HTTPClientTest, AChunkedBodyCutShortFailsAsRetryable) {
  HTTPTestServer server([](const Request&) { return BodyReply("0123", 10, true); });
  ASSERT_NE(server.Port(), 0);
  const auto body = GetBody(server.URL("/object"));
  ASSERT_FALSE(body.has_value()) << "read " << body->size() << " bytes as the whole body";
  EXPECT_TRUE(Is(body.error(), ErrorKind::kRetryable)) << body.error().text();
}

// A caller that stops reading for longer than the stall limit (a download
// waiting for -limit-rate's cap) holds its transfer back; the transfer has
// not stalled, and the rest of the body is still there when the caller
// reads on.
TEST(HTTPClientTest, ACallerThatPausesIsNotAStall) {
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  HTTPTestServer server([&](const Request&) { return Answer("200 OK", big); });
  ASSERT_NE(server.Port(), 0);
  auto client = HTTPClient::New({.stall = std::chrono::seconds(1)});
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto resp = (*client)->Get(Context(), server.URL("/object"), {});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  std::string got;
  std::vector<char> buf(64 * 1024);
  for (bool paused = false;;) {
    auto n = (*resp)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text() << " after " << got.size() << " bytes";
    if (*n == 0) break;
    got.append(buf.data(), *n);
    if (!paused) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      paused = true;
    }
  }
  EXPECT_TRUE(got == big) << got.size() << " bytes";
}

// What has arrived reaches the caller although the body is neither over
// nor large: the client gathers a body's pieces before it hands them over,
// but does not wait for more that may not come. Here no more comes: a part
// held back would read as a stall.
TEST(HTTPClientTest, APartOfTheBodyIsReadWhileTheRestIsAwaited) {
  const std::string part(1000, 'a');
  HTTPTestServer server([&](const Request&) {
    Reply r = BodyReply(part, 2 * static_cast<long long>(part.size()), false);
    r.stall = true;
    return r;
  });
  ASSERT_NE(server.Port(), 0);
  auto client = HTTPClient::New({.stall = std::chrono::seconds(5)});
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto resp = (*client)->Get(Context(), server.URL("/object"), {});
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  std::string got;
  std::vector<char> buf(64 * 1024);
  while (got.size() < part.size()) {
    auto n = (*resp)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text() << " after " << got.size() << " bytes";
    ASSERT_NE(*n, 0u);
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, part);
}

// A cancelled request ends, wherever it waits on a server that has gone
// silent, and the client goes on serving its other requests.
TEST(HTTPClientTest, CancellationEndsAWaitOnASilentServer) {
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"before the status", [] {
         Reply r;
         r.silent = true;
         return r;
       }()},
      {"in the body", [] {
         Reply r = BodyReply("0123", 10, false);
         r.stall = true;
         return r;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPTestServer silent([&](const Request&) { return c.reply; });
    HTTPTestServer other([](const Request&) { return Answer("200 OK", "other"); });
    ASSERT_NE(silent.Port(), 0);
    ASSERT_NE(other.Port(), 0);
    auto client = NewClient();
    ASSERT_TRUE(client);
    const Context ctx = Context().WithCancel();
    std::thread canceller([&] {
      // Once the request has reached the server, which then says no more.
      while (silent.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ctx.Cancel();
    });
    auto resp = client->Get(ctx, silent.URL("/object"), {});
    Result<std::string> body = Fail(Error("no answer"));
    body = resp.has_value() ? ReadBody(**resp) : Result<std::string>(Fail(resp.error()));
    canceller.join();
    ASSERT_FALSE(body.has_value()) << "read " << body->size() << " bytes";
    EXPECT_TRUE(Is(body.error(), ErrorKind::kCancelled)) << body.error().text();
    resp = Fail(Error("dropped"));  // the cancelled transfer ends here

    auto next = client->Get(Context(), other.URL("/object"), {});
    ASSERT_TRUE(next.has_value()) << next.error().text();
    const auto got = ReadBody(**next);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, "other");
  }
}

}  // namespace
}  // namespace kvt
