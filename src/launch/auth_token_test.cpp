/*
 * Runs MirovexLaunchToken against HTTPTestServer instances with scripted answers and checks the
 * token or error it returns together with the requests that arrived. Service routes the two
 * request paths to one fixed answer each, and Answer builds those replies. The recorded requests
 * matter as much as the result: their number shows where a call stopped, and their headers and
 * bodies show which secret went where. The later tests write their own handlers for redirects,
 * silence and cancelling, and the last one needs no server at all.
 */
#include "launch/auth_token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "testing/http_test_server.h"
#include "store/user_agent.h"

namespace kvt {
namespace {

using test::HTTPTestServer;
using test::Reply;
using test::Request;

constexpr const char* kDevice = "dev-0123456789abcdef";
// Characters the JSON conventions escape, so the body check covers them.
constexpr const char* kPassword = "p<&>ss\"word";

// status is the code with its reason phrase, such as "404 Not Found". The other members of the
// reply keep their defaults, and a test that needs headers sets them on the result.
Reply Answer(std::string status, std::string body) {
  Reply r;
  r.status = std::move(status);
  r.body = std::move(body);
  return r;
}

// A fake service under /auth/: the log-in and launch-token answers are
// scripted; anything else is a 404.
HTTPTestServer::Handler Service(Reply login, Reply token) {
  // The replies are captured by copy, so the handler stays valid after Service returns and gives
  // the same answer however often a path is asked.
  return [login, token](const Request& req) {
    // The whole target is compared, so a base joined with a doubled or a lost slash gets the 404
    // and fails the test.
    if (req.target == "/auth/v1/auth/login") return login;
    if (req.target == "/auth/v1/auth/launch-token") return token;
    return Answer("404 Not Found", "no such path");
  };
}

TEST(MirovexLaunchTokenTest, LogsInThenExchangesTheSessionForALaunchToken) {
  // The extra "ttl" member shows that members the log-in does not read are no error.
  HTTPTestServer server(Service(Answer("200 OK", R"({"session_token":"sess-1","ttl":60})"),
                                Answer("200 OK", R"({"launch_token":"tok-xyz"})")));
  ASSERT_NE(server.Port(), 0);
  // Several trailing slashes on the base path count as one.
  const LaunchTokenFunc fn = MirovexLaunchToken(server.URL("/auth//"), "ann", kPassword, nullptr);

  // One function object serves both calls, so anything left over from the first would show in the
  // second.
  for (int call = 0; call < 2; ++call) {
    const auto token = fn(Context(), kDevice);
    ASSERT_TRUE(token.has_value()) << token.error().text();
    EXPECT_EQ(*token, "tok-xyz");
  }

  // Every call logs in anew: no session is kept between calls.
  const std::vector<Request> reqs = server.Requests();
  // Two calls of two requests each: the log-ins are at 0 and 2, the exchanges at 1 and 3. A
  // different count must end the test here, because the loop reads reqs[i + 1].
  ASSERT_EQ(reqs.size(), 4u);
  for (size_t i = 0; i < reqs.size(); i += 2) {
    const Request& login = reqs[i];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.target, "/auth/v1/auth/login");
    EXPECT_EQ(login.Header("content-type"), "application/json");
    // The client made here names the bootstrapper, as its store requests do.
    EXPECT_EQ(login.Header("user-agent"), UserAgent(kBootstrapAgentName));
    // Post adds the header only for a non-empty session, and the log-in passes an empty one.
    EXPECT_FALSE(login.Has("authorization"));
    EXPECT_EQ(login.body,
              R"({"device_id":"dev-0123456789abcdef","password":"p\u003c\u0026\u003ess\"word",)"
              R"("username":"ann"})");

    const Request& exchange = reqs[i + 1];
    EXPECT_EQ(exchange.method, "POST");
    EXPECT_EQ(exchange.target, "/auth/v1/auth/launch-token");
    EXPECT_EQ(exchange.Header("content-type"), "application/json");
    EXPECT_EQ(exchange.Header("authorization"), "Bearer sess-1");
    // The session stands in for the account here; the user name and password are not sent a second
    // time.
    EXPECT_EQ(exchange.body, R"({"device_id":"dev-0123456789abcdef"})");
  }
}

TEST(MirovexLaunchTokenTest, ReportsEachFailureOfTheService) {
  // An answer of exactly kMaxAuthAnswer bytes, and one a byte longer, both
  // valid JSON only when read whole.
  auto padded = [](size_t size, std::string_view json) {
    // The blanks go in right after the opening brace, where JSON allows them, so the closing brace
    // is the last byte. The 21 bytes of {"session_token":"s"} get 65515 blanks to make 65536; with
    // one blank more, the cut at the limit takes the closing brace and parsing fails. size must
    // not be less than the length of json, or the subtraction wraps.
    std::string s(json);
    s.insert(1, size - s.size(), ' ');
    return s;
  };
  const std::string big_error(kMaxAuthAnswer + 1000, 'x');

  // A case that should stop at the log-in leaves token as a default reply, and want_requests of 1
  // proves that it was not asked for. The null log-in answer ends as "no session token" and not as
  // a type error, because Post turns null into an empty object.
  struct Case {
    const char* name;
    Reply login;
    Reply token;
    std::optional<std::string> want_token;  // set: success
    std::string want_error;                 // else: the exact text
    // Set where the rest of the text is the JSON parser's own wording, which these tests do not
    // pin down.
    bool error_prefix_only;                 // compare only the start of the text
    size_t want_requests;
  } cases[] = {
      // clang-format off
      {"login refused: the answer is trimmed", Answer("401 Unauthorized", " denied \n"), {},
       std::nullopt, "mirovex-auth v1/auth/login: HTTP 401 denied", false, 1},
      {"login without session token", Answer("200 OK", R"({"user":"ann"})"), {}, std::nullopt,
       "mirovex-auth login: no session token", false, 1},
      {"login with an empty session token", Answer("200 OK", R"({"session_token":""})"), {},
       std::nullopt, "mirovex-auth login: no session token", false, 1},
      {"login answer null", Answer("200 OK", "null"), {}, std::nullopt,
       "mirovex-auth login: no session token", false, 1},
      {"login answer not JSON", Answer("200 OK", "<html>ok</html>"), {}, std::nullopt, "json: ",
       true, 1},
      {"login answer not an object", Answer("200 OK", "[\"sess\"]"), {}, std::nullopt,
       "json: the v1/auth/login answer is a JSON array, not an object", false, 1},
      {"session token not text", Answer("200 OK", R"({"session_token":5})"), {}, std::nullopt,
       R"(json: cannot read member "session_token" as text)", false, 1},
      {"session token that would add a header line",
       Answer("200 OK", R"({"session_token":"s\r\nX-Evil: 1"})"), {}, std::nullopt,
       R"(http client: invalid value for header "Authorization")", false, 1},
      {"launch token refused", Answer("200 OK", R"({"session_token":"s"})"),
       Answer("500 Internal Server Error", "boom"), std::nullopt,
       "mirovex-auth v1/auth/launch-token: HTTP 500 boom", false, 2},
      {"empty launch token", Answer("200 OK", R"({"session_token":"s"})"),
       Answer("200 OK", R"({"launch_token":""})"), std::nullopt,
       "mirovex-auth: empty launch token", false, 2},
      {"keys in another letter case", Answer("200 OK", R"({"Session_Token":"s"})"),
       Answer("200 OK", R"({"LAUNCH_TOKEN":"t"})"), "t", "", false, 2},
      {"error text cut at the answer limit", Answer("400 Bad Request", big_error), {},
       std::nullopt,
       "mirovex-auth v1/auth/login: HTTP 400 " + std::string(kMaxAuthAnswer, 'x'), false, 1},
      {"answer of exactly the limit",
       Answer("200 OK", padded(kMaxAuthAnswer, R"({"session_token":"s"})")),
       Answer("200 OK", R"({"launch_token":"t"})"), "t", "", false, 2},
      {"answer one byte over the limit",
       Answer("200 OK", padded(kMaxAuthAnswer + 1, R"({"session_token":"s"})")), {},
       std::nullopt, "json: ", true, 1},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server, so the request count at the end belongs to this case alone.
    HTTPTestServer server(Service(c.login, c.token));
    ASSERT_NE(server.Port(), 0);
    const auto got =
        MirovexLaunchToken(server.URL("/auth"), "ann", kPassword, nullptr)(Context(), kDevice);
    if (c.want_token) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.want_token);
    } else {
      ASSERT_FALSE(got.has_value());
      const std::string& text = got.error().text();
      if (c.error_prefix_only) {
        // The printed text is cut to 200 bytes, since an error may quote an answer of up to 64
        // KiB.
        EXPECT_TRUE(text.starts_with(c.want_error)) << text.substr(0, 200);
      } else {
        EXPECT_EQ(text, c.want_error);
      }
      EXPECT_EQ(text.find(kPassword), std::string::npos);
    }
    // Checked for successes and failures alike. For the session token with a line break the count
    // is 1: the client refuses the header before the exchange is sent.
    EXPECT_EQ(server.Requests().size(), c.want_requests);
  }
}

// The log-in carries the password and the exchange the session: whatever
// the service answers, neither leaves the origin it was configured with.
TEST(MirovexLaunchTokenTest, KeepsTheRequestsInTheServicesOrigin) {
  // Answers with both tokens, so a client that followed a redirect here would get a usable result
  // and the test would notice, instead of failing for some unrelated reason.
  HTTPTestServer elsewhere([](const Request&) {
    return Answer("200 OK", R"({"session_token":"sess-2","launch_token":"tok-elsewhere"})");
  });
  ASSERT_NE(elsewhere.Port(), 0);
  struct Case {
    const char* name;
    std::string moved;  // the request that is redirected
    const char* status;
    bool within;  // to another path of the service, else to the other server
  } cases[] = {
      {"log-in moved in the service", "/auth/v1/auth/login", "308 Permanent Redirect", true},
      {"log-in moved for good", "/auth/v1/auth/login", "308 Permanent Redirect", false},
      {"log-in moved for now", "/auth/v1/auth/login", "307 Temporary Redirect", false},
      {"log-in answered elsewhere", "/auth/v1/auth/login", "303 See Other", false},
      {"exchange moved", "/auth/v1/auth/launch-token", "307 Temporary Redirect", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler holds c and elsewhere by reference; both are declared outside this loop body and
    // so outlive the server.
    HTTPTestServer service([&](const Request& req) {
      // Only the original path is redirected. The new target begins with /moved, does not match,
      // and so cannot loop.
      if (req.target == c.moved) {
        Reply r = Answer(c.status, "");
        // Inside the service the location is a path alone, which keeps the origin; otherwise it is
        // a full URL on the other server with the same path.
        r.headers = {"Location: " + (c.within ? "/moved" + req.target : elsewhere.URL(req.target))};
        return r;
      }
      // Compares the end of the target so that the log-in is also answered under /moved.
      if (req.target.ends_with("/v1/auth/login")) {
        return Answer("200 OK", R"({"session_token":"sess-1"})");
      }
      return Answer("200 OK", R"({"launch_token":"tok-xyz"})");
    });
    ASSERT_NE(service.Port(), 0);
    const auto got =
        MirovexLaunchToken(service.URL("/auth"), "ann", kPassword, nullptr)(Context(), kDevice);
    // Holds for each case, the followed redirect included, so it comes before the two outcomes
    // part.
    EXPECT_TRUE(elsewhere.Requests().empty());
    if (c.within) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, "tok-xyz");
      const std::vector<Request> reqs = service.Requests();
      // The redirected log-in, its repeat under /moved, then the exchange. A 308 keeps the method
      // and body, so the second request must equal the first in both.
      ASSERT_EQ(reqs.size(), 3u);
      EXPECT_EQ(reqs[1].target, "/moved/auth/v1/auth/login");
      EXPECT_EQ(reqs[1].method, "POST");
      EXPECT_EQ(reqs[1].body, reqs[0].body);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // The 303 case expects the same refusal as the others, although a 303 is normally followed
    // with a GET that carries no body.
    EXPECT_EQ(got.error().text(),
              "POST " + service.URL(c.moved) + ": redirect from " + service.URL("") + " to " +
                  elsewhere.URL("") +
                  " refused: the request goes only to the origin it was sent to");
    EXPECT_FALSE(Is(got.error(), ErrorKind::kRetryable));
  }
}

TEST(MirovexLaunchTokenTest, GivesUpOnAServiceThatNeverAnswers) {
  Reply silent;
  silent.silent = true;
  HTTPTestServer server([silent](const Request&) { return silent; });
  ASSERT_NE(server.Port(), 0);
  // A client of the test's own, because the one made for nullptr would wait the full kAuthTimeout
  // of 10 seconds.
  auto client = HTTPClient::New({.timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(client.has_value()) << client.error().text();

  const auto got =
      MirovexLaunchToken(server.URL("/"), "ann", kPassword, *client)(Context(), kDevice);
  ASSERT_FALSE(got.has_value());
  // Running out of time must stay distinct from a cancel by the caller, which the next test
  // expects as kCancelled.
  EXPECT_FALSE(Is(got.error(), ErrorKind::kCancelled)) << got.error().text();
  // One request means that the log-in was not repeated after the time-out and the exchange was not
  // tried.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(MirovexLaunchTokenTest, StopsWhenCancelled) {
  Context ctx;
  Reply silent;
  silent.silent = true;
  // Cancels from the server's side, when the request has already arrived and the call is waiting
  // for its answer. The lambda holds a copy of ctx, so the test relies on copies sharing the
  // cancelled state.
  silent.before_send = [ctx] { ctx.Cancel(); };
  HTTPTestServer server([silent](const Request&) { return silent; });
  ASSERT_NE(server.Port(), 0);

  const auto got = MirovexLaunchToken(server.URL("/"), "ann", kPassword, nullptr)(ctx, kDevice);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrorKind::kCancelled)) << got.error().text();
}

TEST(MirovexLaunchTokenTest, ReturnsTheFailureToBuildARequest) {
  // The bracket is never closed, so this is no valid URL. MirovexLaunchToken does not check it and
  // still returns a function; the error comes from calling that.
  const auto got = MirovexLaunchToken("http://[bad", "ann", kPassword, nullptr)(Context(), kDevice);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace kvt
